// The system model and the per-string settings file: alarm settings from the API, the operator's
// thermal settings, the file applied after a build, and what independent XML readers (xmllint,
// xmlstarlet, Python's xml.etree) see of it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

#include "SystemTestModel.h"
#include "core/base/QMConfig.h"
#include "core/model/AlarmSettings.h"
#include "platform/Format.h"
#include "core/model/tests/TestLimit.h"

namespace fs = std::filesystem;
using systest::Model;
using systest::Request;
using ::testing::HasSubstr;

namespace {

void RequireTool(const std::string& tool) {
  ASSERT_TRUE(qmtest::HaveTool(tool)) << tool << " is needed to check the file (scripts/install-deps)";
}

// The four limits a string keeps in the file, as texts; empty when the file has no element.
std::string FileLimits(const fs::path& file, int batt, int str) {
  if (!fs::exists(file)) return "no file";
  TXConfig config(file);
  const xmldom::IXMLNodePtr node = config.FindStringNode(batt, str, false);
  if (!node) return "";
  auto text = [&](const char* path) {
    const xmldom::IXMLNodePtr n = node->SelectSingleNode(path);
    return n ? n->NodeValue() : std::string("-");
  };
  return text("@rechargeLimit") + " " + text("stringVoltage/@highLimit") + " " + text("stringVoltage/@lowLimit") +
         " " + text("rippleVoltage/@highLimit");
}

std::string ModelLimits(TBattery_string& s) {
  TModelReadGuard g;
  return plat::Format("%.1f %.1f %.1f %.2f", s.RechargeLimit(), s.StringVoltageAlarm().HighLimit(),
                      s.StringVoltageAlarm().LowLimit(), s.Ripple().HighLimit());
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(TQMSystem, ApplyExtendedAlarmsToSystemBatteryOrString) {
  const double none = std::nan("");
  struct Case {
    const char* name;
    TQMElement element;
    int batt, str;
    double recharge, high, low, ripple;
    std::vector<std::pair<int, int>> changed;  // battery and string indexes
    const char* target;                         // the name in the log lines, "" for none
    const char* logged;
  };
  const Case cases[] = {
      {"system", elSystem, 0, 0, 12.5, 57.6, 52.8, 0.25, {{0, 0}, {0, 1}, {1, 0}}, "system", ""},
      {"battery 2", elBattery, 2, 0, 12.5, 57.6, 52.8, 0.25, {{1, 0}}, "B", ""},
      {"string 2 of battery 1", elString, 1, 2, 12.5, 57.6, 52.8, 0.25, {{0, 1}}, "B, S", ""},
      {"recharge only", elBattery, 1, 0, 12.5, none, none, none, {{0, 0}, {0, 1}}, "B", ""},
      {"a cell", elCell, 1, 1, 12.5, 57.6, 52.8, 0.25, {}, "", ""},
      {"no such battery", elBattery, 5, 0, 12.5, 57.6, 52.8, 0.25, {}, "", "there is no battery 5"},
      {"no such string", elString, 1, 7, 12.5, 57.6, 52.8, 0.25, {}, "", "there is no string 7 in battery 1"},
      {"battery number beyond an integer", elString, INT_MIN, INT_MIN, 1, 1, 1, 1, {}, "", "there is no string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model m(systest::TwoBatteries());
    m.Build();
    std::vector<std::pair<int, int>> all{{0, 0}, {0, 1}, {1, 0}};
    for (auto [b, s] : all) {
      TModelWriteGuard g;
      m.String(b, s).StringVoltageAlarm().SetHighLimit(qmtest::Limit(50));
      m.String(b, s).StringVoltageAlarm().SetLowLimit(qmtest::Limit(40));
      m.String(b, s).Ripple().SetHighLimit(qmtest::Limit(0.1));
    }
    m.S().ApplyExtendedAlarms(*Request(c.element, c.batt, c.str, c.recharge, c.high, c.low, c.ripple));
    const std::string log = m.LogText();
    for (auto [b, s] : all) {
      const bool changed = std::find(c.changed.begin(), c.changed.end(), std::pair{b, s}) != c.changed.end();
      const bool full = changed && !std::isnan(c.high);
      // The strings take the limits as the file keeps them: a recharge limit of 12.5 is written as
      // 13, and a restart would read 13.
      EXPECT_EQ(ModelLimits(m.String(b, s)), changed ? (full ? "13.0 57.6 52.8 0.25" : "13.0 50.0 40.0 0.10")
                                                     : "0.0 50.0 40.0 0.10")
          << b << "/" << s;
      // Every target string has its four limits in the file, also those the request left alone.
      EXPECT_EQ(FileLimits(m.XcfgFile(), b + 1, s + 1),
                c.changed.empty() ? "no file"
                : !changed        ? ""
                : full            ? "13 57.600 52.800 0.25"
                                  : "13 50.000 40.000 0.1");
    }
    std::string name = c.target;
    if (name == "B") name = m.Battery(c.batt - 1).GetBatteryName(true);
    if (name == "B, S") name = m.Battery(c.batt - 1).GetBatteryName(true) + ", " + m.String(0, 1).GetStringName(true);
    const int n = static_cast<int>(c.changed.size());
    EXPECT_EQ(Count(log, "User set recharge limit on " + name + " to 13.0\r\n"), n);
    EXPECT_EQ(Count(log, "User set string voltage alarms on " + name + " to HV=57.6 LV=52.8\r\n"), std::isnan(c.high) ? 0 : n);
    EXPECT_EQ(Count(log, "User set ripple voltage alarm on " + name + " to 0.25\r\n"), std::isnan(c.high) ? 0 : n);
    if (*c.logged) {
      EXPECT_THAT(log, HasSubstr("Alarm settings not applied: " + std::string(c.logged)));
    }
  }
}

// The operator's thermal settings go into the file and come back after the next build.
TEST(TQMSystem, ThermalSettingsSurviveARebuild) {
  Model m(systest::TwoBatteries());
  m.Build();
  TBattery_string& s = m.String(1, 0);
  s.SetThermalEnabled(true);
  s.SetThermalVLimit(qmtest::Limit(2.35));
  s.SetThermalTLimit(qmtest::Limit(47.5));
  m.S().SaveStringThermalSetting(s);
  m.Build();
  TBattery_string& rebuilt = m.String(1, 0);
  EXPECT_FALSE(rebuilt.ThermalEnabledSetting());
  m.S().LoadXmlConfig(m.XcfgFile());
  EXPECT_TRUE(rebuilt.ThermalEnabledSetting());
  EXPECT_DOUBLE_EQ(rebuilt.ThermalVLimit(), 2.35);
  EXPECT_DOUBLE_EQ(rebuilt.ThermalTLimit(), 47.5);
  EXPECT_FALSE(m.String(0, 0).ThermalEnabledSetting());
  EXPECT_DOUBLE_EQ(m.String(0, 0).ThermalVLimit(), 0);
}

TEST(TQMSystem, LoadXmlConfigAppliesWhatTheFileHolds) {
  Model m(systest::TwoBatteries());
  m.Build();
  for (auto [b, s] : {std::pair{0, 0}, {0, 1}, {1, 0}}) {
    TBattery_string& string = m.String(b, s);
    TModelWriteGuard g;
    string.SetRechargeLimit(qmtest::Limit(9));
    string.StringVoltageAlarm().SetHighLimit(qmtest::Limit(50));
    string.StringVoltageAlarm().SetLowLimit(qmtest::Limit(40));
    string.Ripple().SetHighLimit(qmtest::Limit(0.1));
    string.SetThermalEnabled(true);
    string.SetThermalVLimit(qmtest::Limit(2.2));
    string.SetThermalTLimit(qmtest::Limit(44));
  }
  qmtest::WriteFile(m.XcfgFile(), R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<system>
  <battery number="1">
    <string number="1" rechargeLimit="13">
      <stringVoltage lowLimit="52.800" highLimit="57.600"/>
      <rippleVoltage highLimit="0.5"/>
      <thermal enabled="false"><limits voltage="2.300" temperature="45.000"/></thermal>
    </string>
    <string number="2" rechargeLimit="">
      <stringVoltage highLimit="abc"/>
      <thermal enabled="TRUE"><limits temperature="46"/></thermal>
    </string>
    <string>
      <rippleVoltage highLimit="9"/>
    </string>
  </battery>
  <battery number="2">
    <string number="1"><thermal enabled="yes"/></string>
    <string number="4" rechargeLimit="1"/>
  </battery>
  <battery number="x"><string number="1" rechargeLimit="2"/></battery>
  <battery number="9"><string number="1" rechargeLimit="3"/></battery>
</system>
)");
  m.S().LoadXmlConfig(m.XcfgFile());
  auto state = [&](int b, int s) {
    TBattery_string& string = m.String(b, s);
    return plat::Format("%s %s %s %s %s %s %s", plat::FloatToStr(string.RechargeLimit()),
                        plat::FloatToStr(string.StringVoltageAlarm().HighLimit()),
                        plat::FloatToStr(string.StringVoltageAlarm().LowLimit()), plat::FloatToStr(string.Ripple().HighLimit()),
                        std::string(string.ThermalEnabledSetting() ? "on" : "off"),
                        plat::FloatToStr(string.ThermalVLimit()), plat::FloatToStr(string.ThermalTLimit()));
  };
  EXPECT_EQ(state(0, 0), "13 57.6 52.8 0.5 off 2.3 45");
  // A limit that is no number ("abc") refuses the string's settings: it takes none of them.
  EXPECT_EQ(state(0, 1), "9 50 40 0.1 on 2.2 44");
  // "yes" is on (it used to read as off).
  EXPECT_EQ(state(1, 0), "9 50 40 0.1 on 2.2 44");
  EXPECT_EQ(qmtest::ReadFile(m.XcfgFile()).find("<battery number=\"9\">") != std::string::npos, true);
}

// The thermal switch of the file in every usual spelling, and the limit pairs it comes with, as a
// start checks them (CheckXmlConfig, before the model is built) and as the model takes them
// (LoadXmlConfig). A switch spelled "1", "yes" or "true " used to read as off, and "true" with a
// limit of 0 or none switched a protection on that detects nothing; both without a word.
TEST(TQMSystem, ThermalSwitchAndLimitsAreTakenAsMeantOrRefused) {
  struct Case {
    const char *enabled, *voltage, *temperature;  // nullptr: the attribute is absent
    const char* state;                            // the string's after LoadXmlConfig
    const char* refusal;                          // what the start refuses, "" for nothing
  } cases[] = {
      {"1", "2.3", "45", "on 2.3 45", ""},
      {"yes", "2.3", "45", "on 2.3 45", ""},
      {"true ", "2.3", "45", "on 2.3 45", ""},
      {"TRUE", "2.3", "45", "on 2.3 45", ""},
      {" On ", "2.3", "45", "on 2.3 45", ""},
      {"0", "2.3", "45", "off 2.3 45", ""},
      {"No", "2.3", "45", "off 2.3 45", ""},
      {"false", "2.3", "45", "off 2.3 45", ""},
      {"off", "0", "0", "off 0 0", ""},
      {nullptr, "2.3", "45", "off 2.3 45", ""},
      {"maybe", "2.3", "45", "off 0 0",
       "thermal.enabled of battery 1 string 1 in the per-string settings, \"maybe\", is not a switch (true or false, "
       "1 or 0, yes or no, on or off): the program takes none of that string's settings from the file."},
      {"2", "2.3", "45", "off 0 0",
       "thermal.enabled of battery 1 string 1 in the per-string settings, \"2\", is not a switch"},
      {"true", "0", "45", "off 0 0",
       "thermal of battery 1 string 1 in the per-string settings is switched on without both limits "
       "(thermal.limits.voltage not set, thermal.limits.temperature 45): it would detect no thermal runaway, and the "
       "program takes none of that string's settings from the file."},
      {"yes", "2.3", nullptr, "off 0 0",
       "thermal of battery 1 string 1 in the per-string settings is switched on without both limits "
       "(thermal.limits.voltage 2.3, thermal.limits.temperature not set)"},
      {"on", nullptr, nullptr, "off 0 0",
       "thermal of battery 1 string 1 in the per-string settings is switched on without both limits"},
      {"true", "75", "45", "off 0 0",
       "thermal.limits.voltage of battery 1 string 1 in the per-string settings, \"75\", is above the highest value it "
       "takes, 60: the program takes none of that string's settings from the file."},
      {"true", "-5", "45", "off 0 0",
       "thermal.limits.voltage of battery 1 string 1 in the per-string settings, \"-5\", is below the lowest value it "
       "takes, 0.001"},
      {"true", "2.3", "hot", "off 0 0",
       "thermal.limits.temperature of battery 1 string 1 in the per-string settings, \"hot\", is not a number"},
  };
  const auto attribute = [](const char* aName, const char* aValue) {
    return aValue ? plat::Format(" %s=\"%s\"", std::string(aName), std::string(aValue)) : std::string();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::Format("enabled %s, voltage %s, temperature %s", std::string(c.enabled ? c.enabled : "-"),
                              std::string(c.voltage ? c.voltage : "-"),
                              std::string(c.temperature ? c.temperature : "-")));
    Model m(systest::TwoBatteries());
    m.Build();
    qmtest::WriteFile(m.XcfgFile(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<system><battery number=\"1\">"
                                    "<string number=\"1\"><thermal" +
                                        attribute("enabled", c.enabled) + "><limits" + attribute("voltage", c.voltage) +
                                        attribute("temperature", c.temperature) +
                                        "/></thermal></string></battery></system>\r\n");
    const std::vector<TSettingRefusal> refused = TQMSystem::CheckXmlConfig([](int, int) { return true; });
    if (*c.refusal) {
      ASSERT_EQ(refused.size(), 1u);
      EXPECT_THAT(refused[0].Line, HasSubstr(c.refusal));
      EXPECT_EQ(refused[0].File, m.XcfgFile());
    } else {
      EXPECT_TRUE(refused.empty()) << refused.front().Line;
    }
    m.S().LoadXmlConfig();
    TBattery_string& s = m.String(0, 0);
    EXPECT_EQ(plat::Format("%s %s %s", std::string(s.ThermalEnabledSetting() ? "on" : "off"),
                           plat::FloatToStr(s.ThermalVLimit()), plat::FloatToStr(s.ThermalTLimit())),
              c.state);
  }
}

// The file's names in any letter case are the names the program writes, and a name it does not know
// (or text inside an element) is said, never passed over, while the rest of the file is read; a name
// given twice leaves its string without the file's settings, which one is meant being unknown:
// thermal protection switched on as "Enabled" or inside "Thermal" is on, one switched on as "enable"
// is said. Before, "<thermal Enabled=\"true\">" and "<Thermal enabled=\"true\">" read as a file
// without the switch (a new string's protection off) and the start said nothing; then any unknown
// name refused the whole file and the start monitored nothing.
TEST(TQMSystem, NamesInAnyCaseAreTakenAndNamesTheReaderDoesNotKnowAreSaid) {
  const std::string kLimits = "<limits voltage=\"2.3\" temperature=\"45\"/>";
  struct Case {
    const char* name;
    std::string battery;   // battery 1's element, string 1 inside it
    const char* state;     // string 1's after LoadXmlConfig: thermal, string voltage, recharge
    const char* refusal;   // what the start refuses, "" for nothing
  } cases[] = {
      {"as written", "<battery number=\"1\"><string number=\"1\"><thermal enabled=\"true\">" + kLimits +
                         "</thermal></string></battery>",
       "on 2.3 45, 0 0, 0", ""},
      {"Enabled", "<battery number=\"1\"><string number=\"1\"><thermal Enabled=\"true\">" + kLimits +
                      "</thermal></string></battery>",
       "on 2.3 45, 0 0, 0", ""},
      {"Thermal", "<battery number=\"1\"><string number=\"1\"><Thermal enabled=\"true\">" + kLimits +
                      "</Thermal></string></battery>",
       "on 2.3 45, 0 0, 0", ""},
      {"every name in capitals",
       "<BATTERY NUMBER=\"1\"><STRING NUMBER=\"1\" RECHARGELIMIT=\"13\"><STRINGVOLTAGE LOWLIMIT=\"52.8\" "
       "HIGHLIMIT=\"57.6\"/><THERMAL ENABLED=\"TRUE\"><LIMITS VOLTAGE=\"2.3\" TEMPERATURE=\"45\"/></THERMAL>"
       "</STRING></BATTERY>",
       "on 2.3 45, 57.6 52.8, 13", ""},
      {"enable", "<battery number=\"1\"><string number=\"1\"><thermal enable=\"true\">" + kLimits +
                     "</thermal></string></battery>",
       "off 2.3 45, 0 0, 0",
       "thermal.enable of battery 1 string 1 in the per-string settings is not a name the program knows; it reads on "
       "without it: thermal takes enabled, limits, in any letter case."},
      {"thermals", "<battery number=\"1\"><string number=\"1\"><thermals enabled=\"true\">" + kLimits +
                       "</thermals></string></battery>",
       "off 0 0, 0 0, 0",
       "thermals of battery 1 string 1 in the per-string settings is not a name the program knows; it reads on "
       "without it: string takes number, rechargeLimit, stringVoltage, rippleVoltage, thermal, in any letter case."},
      {"limit", "<battery number=\"1\"><string number=\"1\"><thermal enabled=\"false\"><limit voltage=\"2.3\"/>"
                    "</thermal></string></battery>",
       "off 0 0, 0 0, 0",
       "thermal.limit of battery 1 string 1 in the per-string settings is not a name the program knows; it reads on "
       "without it: thermal takes enabled, limits, in any letter case."},
      {"temp", "<battery number=\"1\"><string number=\"1\"><thermal enabled=\"false\"><limits voltage=\"2.3\" "
                   "temp=\"45\"/></thermal></string></battery>",
       "off 2.3 0, 0 0, 0",
       "thermal.limits.temp of battery 1 string 1 in the per-string settings is not a name the program knows; it "
       "reads on without it: limits takes voltage, temperature, in any letter case."},
      {"recharge", "<battery number=\"1\"><string number=\"1\" recharge=\"13\"/></battery>", "off 0 0, 0 0, 0",
       "recharge of battery 1 string 1 in the per-string settings is not a name the program knows; it reads on "
       "without it: string takes number, rechargeLimit, stringVoltage, rippleVoltage, thermal, in any letter case."},
      {"a cell under the battery", "<battery number=\"1\"><cell number=\"1\"/><string number=\"1\"/></battery>",
       "off 0 0, 0 0, 0",
       "cell of battery 1 in the per-string settings is not a name the program knows; it reads on without it: "
       "battery takes number, string, in any letter case."},
      {"a switch named twice",
       "<battery number=\"1\"><string number=\"1\"><thermal enabled=\"false\" Enabled=\"true\">" + kLimits +
           "</thermal></string></battery>",
       "off 0 0, 0 0, 0",
       "thermal.enabled of battery 1 string 1 in the per-string settings is named twice (\"enabled\" and "
       "\"Enabled\"): the program cannot tell which is meant, and takes none of the settings of the string it "
       "belongs to."},
      {"thermal twice",
       "<battery number=\"1\"><string number=\"1\"><thermal enabled=\"false\"/><Thermal enabled=\"true\">" +
           kLimits + "</Thermal></string></battery>",
       "off 0 0, 0 0, 0",
       "thermal of battery 1 string 1 in the per-string settings is named twice (\"thermal\" and \"Thermal\"): the "
       "program cannot tell which is meant, and takes none of the settings of the string it belongs to."},
      {"the switch as text",
       "<battery number=\"1\"><string number=\"1\"><thermal>true" + kLimits + "</thermal></string></battery>",
       "off 2.3 45, 0 0, 0",
       "thermal of battery 1 string 1 in the per-string settings holds the text \"true\", which the program does not "
       "read: thermal takes enabled, limits, in any letter case."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model m(systest::TwoBatteries());
    m.Build();
    qmtest::WriteFile(m.XcfgFile(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<system><!-- by hand -->" +
                                        c.battery + "</system>\r\n");
    const std::vector<TSettingRefusal> refused = TQMSystem::CheckXmlConfig([](int, int) { return true; });
    if (*c.refusal) {
      ASSERT_EQ(refused.size(), 1u);
      EXPECT_EQ(refused[0].Line, c.refusal);
      EXPECT_EQ(refused[0].File, m.XcfgFile());
    } else {
      EXPECT_TRUE(refused.empty()) << refused.front().Line;
    }
    m.S().LoadXmlConfig();
    TBattery_string& s = m.String(0, 0);
    EXPECT_EQ(plat::Format("%s %s %s, %s %s, %s", std::string(s.ThermalEnabledSetting() ? "on" : "off"),
                           plat::FloatToStr(s.ThermalVLimit()), plat::FloatToStr(s.ThermalTLimit()),
                           plat::FloatToStr(s.StringVoltageAlarm().HighLimit()),
                           plat::FloatToStr(s.StringVoltageAlarm().LowLimit()), plat::FloatToStr(s.RechargeLimit())),
              c.state);
  }
  // Names the document element, and the writer keeps the names it finds: a string written in
  // capitals takes its new values in its own elements, its attributes under the names the program
  // writes, and reads back whole.
  Model m(systest::TwoBatteries());
  m.Build();
  qmtest::WriteFile(m.XcfgFile(), "<System Version=\"2\"><BATTERY NUMBER=\"1\"><String Number=\"1\"><Thermal "
                                  "ENABLED=\"false\"><Limits Voltage=\"2.3\" Temperature=\"45\"/></Thermal>"
                                  "</String></BATTERY></System>");
  std::vector<std::string> lines;
  for (const TSettingRefusal& r : TQMSystem::CheckXmlConfig([](int, int) { return true; })) lines.push_back(r.Line);
  EXPECT_THAT(lines, ::testing::ElementsAre("system.Version in the per-string settings is not a name the program "
                                            "knows; it reads on without it: system takes battery, in any letter "
                                            "case."));
  TBattery_string& s = m.String(0, 0);
  s.SetThermalEnabled(true);
  s.SetThermalVLimit(qmtest::Limit(2.4));
  s.SetThermalTLimit(qmtest::Limit(50));
  m.S().SaveStringThermalSetting(s);
  m.S().ApplyExtendedAlarms(*Request(elString, 1, 1, 12, 57.6, 52.8, 0.5));
  const std::string saved = qmtest::ReadFile(m.XcfgFile());
  EXPECT_THAT(saved, HasSubstr("<String Number=\"1\" rechargeLimit=\"12\">"));
  EXPECT_THAT(saved, HasSubstr("<Thermal enabled=\"true\">"));
  EXPECT_THAT(saved, HasSubstr("<Limits voltage=\"2.400\" temperature=\"50.000\""));
  EXPECT_EQ(Count(saved, "<battery") + Count(saved, "<BATTERY"), 1) << saved;
  EXPECT_EQ(Count(saved, "hermal "), 1) << saved;
  m.Build();
  m.S().LoadXmlConfig();
  TBattery_string& rebuilt = m.String(0, 0);
  EXPECT_TRUE(rebuilt.ThermalEnabledSetting());
  EXPECT_DOUBLE_EQ(rebuilt.ThermalVLimit(), 2.4);
  EXPECT_DOUBLE_EQ(rebuilt.ThermalTLimit(), 50);
  EXPECT_DOUBLE_EQ(rebuilt.RechargeLimit(), 12);
}

// A string whose protection is on keeps it whole when the file would switch it on without a limit:
// the string takes none of the file's settings, the limits it has stay, and the log says why.
TEST(TQMSystem, AFileNeverLeavesAProtectionOnWithoutItsLimits) {
  Model m(systest::TwoBatteries());
  m.Build();
  TBattery_string& s = m.String(0, 0);
  s.SetThermalEnabled(true);
  s.SetThermalVLimit(qmtest::Limit(2.2));
  s.SetThermalTLimit(qmtest::Limit(44));
  qmtest::WriteFile(m.XcfgFile(), R"(<system><battery number="1"><string number="1">
    <thermal enabled="1"><limits voltage="0" temperature="50"/></thermal></string></battery></system>)");
  m.S().LoadXmlConfig();
  EXPECT_TRUE(s.ThermalEnabledSetting());
  EXPECT_DOUBLE_EQ(s.ThermalVLimit(), 2.2);
  EXPECT_DOUBLE_EQ(s.ThermalTLimit(), 44);
  EXPECT_THAT(m.LogText(), HasSubstr("thermal of battery 1 string 1 in the per-string settings is switched on without "
                                     "both limits (thermal.limits.voltage not set, thermal.limits.temperature 50): it "
                                     "would detect no thermal runaway, and the program takes none of that string's "
                                     "settings from the file."));
}

// What a start refuses of the file besides its values: a file that does not parse (left where it
// is, so that the operator mends it), elements without a number, and strings the configuration
// does not have.
TEST(TQMSystem, TheStartsCheckRefusesWhatNoStringCanTake) {
  Model m(systest::TwoBatteries());
  const auto exists = [](int b, int s) { return (b == 1 && s <= 2) || (b == 2 && s == 1); };
  qmtest::WriteFile(m.XcfgFile(), R"(<system>
  <battery number="1"><string number="2" rechargeLimit="13"/><string number="3"/><string/></battery>
  <battery number="x"><string number="1"/></battery>
  <battery number="2"><string number=" 1 "><stringVoltage highLimit="57.6"/></string></battery>
</system>)");
  std::vector<std::string> lines;
  for (const TSettingRefusal& r : TQMSystem::CheckXmlConfig(exists)) lines.push_back(r.Line);
  EXPECT_THAT(lines, ::testing::ElementsAre(
                         "string number \"\" of battery 1 in the per-string settings is not a number: its settings "
                         "apply to no string.",
                         "battery number \"x\" in the per-string settings is not a number: the settings of its strings "
                         "apply to no string.",
                         "battery 1 string 3 of the per-string settings is not in the configuration: its settings apply "
                         "to no string."));

  const std::string damaged = "<system>\r\n<battery number=\"1\">\r\n<string number=\"1\">\r\n</system>\r\n";
  qmtest::WriteFile(m.XcfgFile(), damaged);
  const std::vector<TSettingRefusal> refused = TQMSystem::CheckXmlConfig(exists);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_THAT(refused[0].Line, HasSubstr("the file does not parse at line "));
  // Left as it was, for the operator to mend; nothing beside it.
  EXPECT_EQ(qmtest::ReadFile(m.XcfgFile()), damaged);
  size_t files = 0;
  for ([[maybe_unused]] const auto& f : fs::directory_iterator(m.XcfgFile().parent_path()))
    files += f.path().filename().string().find("batconfig.xcfg") == 0;
  EXPECT_EQ(files, 1u);
}

// The file found in the program folder whatever the letter case of its name, as Windows found it.
TEST(TQMSystem, TheSettingsFileIsFoundWithoutRegardToCase) {
  Model m(systest::TwoBatteries());
  m.Build();
  const fs::path upper = m.XcfgFile().parent_path() / "BATCONFIG.XCFG";
  qmtest::WriteFile(upper, R"(<system><battery number="2"><string number="1" rechargeLimit="12">
    <thermal enabled="true"><limits voltage="2.4" temperature="50"/></thermal></string></battery></system>)");
  EXPECT_TRUE(TQMSystem::CheckXmlConfig([](int, int) { return true; }).empty());
  m.S().LoadXmlConfig();
  TBattery_string& s = m.String(1, 0);
  EXPECT_DOUBLE_EQ(s.RechargeLimit(), 12);
  EXPECT_TRUE(s.ThermalEnabledSetting());
  EXPECT_DOUBLE_EQ(s.ThermalVLimit(), 2.4);
  EXPECT_FALSE(fs::exists(m.XcfgFile())) << "a second file beside it";
}

// ---------------------------------------------------------------------------------------------
// Independent readers

TEST(TQMSystem, XmlstarletReadsWhatTheModelSaved) {
  RequireTool("xmlstarlet");
  RequireTool("xmllint");
  Model m(systest::TwoBatteries());
  m.Build();
  m.S().ApplyExtendedAlarms(*Request(elString, 1, 2, 13, 57.6, 52.8, 0.5));
  const std::string file = qmtest::ShellQuote(m.XcfgFile().string());
  EXPECT_EQ(qmtest::Run("xmllint --noout " + file).exitCode, 0);
  const std::string at = "/system/battery[@number='1']/string[@number='2']";
  auto sel = [&](const std::string& path) {
    return qmtest::Run("xmlstarlet sel -t -v " + qmtest::ShellQuote(path) + " " + file).output;
  };
  EXPECT_EQ(sel(at + "/@rechargeLimit"), "13");
  EXPECT_EQ(sel(at + "/stringVoltage/@highLimit"), "57.600");
  EXPECT_EQ(sel(at + "/stringVoltage/@lowLimit"), "52.800");
  EXPECT_EQ(sel(at + "/rippleVoltage/@highLimit"), "0.5");
  EXPECT_EQ(sel("count(/system/battery/string)"), "1");
}

// A file changed by another program: an attribute changed, one removed, and a second element for
// battery 1 added. Every battery element is applied in order; missing values stay as they are.
TEST(TQMSystem, FileChangedByXmlstarletIsApplied) {
  RequireTool("xmlstarlet");
  Model m(systest::TwoBatteries());
  m.Build();
  m.S().ApplyExtendedAlarms(*Request(elBattery, 1, 0, 13, 57.6, 52.8, 0.5));
  const std::string at = "/system/battery[@number='1']/string[@number='2']";
  const std::string edit =
      "xmlstarlet ed -L -u " + qmtest::ShellQuote(at + "/@rechargeLimit") + " -v 20" +
      " -d " + qmtest::ShellQuote(at + "/stringVoltage/@lowLimit") +
      " -s /system -t elem -n battery -i '/system/battery[last()]' -t attr -n number -v 1" +
      " -s '/system/battery[last()]' -t elem -n string -i '/system/battery[last()]/string' -t attr -n number -v 1" +
      " -s '/system/battery[last()]/string' -t elem -n rippleVoltage" +
      " -i '/system/battery[last()]/string/rippleVoltage' -t attr -n highLimit -v 0.3 " +
      qmtest::ShellQuote(m.XcfgFile().string());
  ASSERT_EQ(qmtest::Run(edit).exitCode, 0);
  {
    TModelWriteGuard g;
    for (auto s : {0, 1}) {
      m.String(0, s).SetRechargeLimit(qmtest::Limit(1));
      m.String(0, s).StringVoltageAlarm().SetLowLimit(qmtest::Limit(40));
      m.String(0, s).Ripple().SetHighLimit(qmtest::Limit(0.1));
    }
  }
  m.S().LoadXmlConfig(m.XcfgFile());
  EXPECT_EQ(ModelLimits(m.String(0, 1)), "20.0 57.6 40.0 0.50");
  EXPECT_EQ(ModelLimits(m.String(0, 0)), "13.0 57.6 52.8 0.30");
  // Writes still go to the first element of the battery.
  m.S().ApplyExtendedAlarms(*Request(elString, 1, 1, 14, 57.6, 52.8, 0.4));
  EXPECT_EQ(FileLimits(m.XcfgFile(), 1, 1), "14 57.600 52.800 0.4");
  EXPECT_EQ(qmtest::Run("xmlstarlet sel -t -v \"/system/battery[2]/string/rippleVoltage/@highLimit\" " +
                        qmtest::ShellQuote(m.XcfgFile().string()))
                .output,
            "0.3");
}

// Python's xml.etree sees the battery/string/attribute tree of the strings the model saved.
TEST(TQMSystem, PythonSeesTheTreeTheModelSaved) {
  Model m(systest::TwoBatteries());
  m.Build();
  int k = 0;
  for (auto [b, s] : {std::pair{0, 0}, {0, 1}, {1, 0}}) {
    ++k;
    m.S().ApplyExtendedAlarms(*Request(elString, b + 1, s + 1, 10 + k, 55 + k * 0.125, 50 + k * 0.5, 0.1 * k));
    TBattery_string& string = m.String(b, s);
    string.SetThermalEnabled(k % 2 == 1);
    string.SetThermalVLimit(qmtest::Limit(2.2 + k * 0.01));
    string.SetThermalTLimit(qmtest::Limit(40 + k));
    m.S().SaveStringThermalSetting(string);
  }
  const std::string script =
      "import sys, xml.etree.ElementTree as ET\n"
      "root = ET.parse(sys.argv[1]).getroot()\n"
      "print(root.tag)\n"
      "for b in root.findall('battery'):\n"
      "  for s in b.findall('string'):\n"
      "    sv, t = s.find('stringVoltage'), s.find('thermal')\n"
      "    print(b.get('number'), s.get('number'), float(s.get('rechargeLimit')), float(sv.get('highLimit')),\n"
      "          float(sv.get('lowLimit')), float(s.find('rippleVoltage').get('highLimit')), t.get('enabled'),\n"
      "          float(t.find('limits').get('voltage')), float(t.find('limits').get('temperature')))\n";
  const qmtest::CommandResult r =
      qmtest::Run("/usr/bin/python3 - " + qmtest::ShellQuote(m.XcfgFile().string()), script);
  ASSERT_EQ(r.exitCode, 0) << "/usr/bin/python3 is needed to read the file";
  std::istringstream lines(r.output);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "system");
  int strings = 0;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    int b, s;
    double recharge, high, low, ripple, voltage, temperature;
    std::string enabled;
    in >> b >> s >> recharge >> high >> low >> ripple >> enabled >> voltage >> temperature;
    ASSERT_FALSE(in.fail()) << line;
    TBattery_string& string = m.String(b - 1, s - 1);
    EXPECT_EQ(recharge, std::nearbyint(string.RechargeLimit())) << line;
    EXPECT_NEAR(high, string.StringVoltageAlarm().HighLimit(), 0.0005) << line;
    EXPECT_NEAR(low, string.StringVoltageAlarm().LowLimit(), 0.0005) << line;
    EXPECT_DOUBLE_EQ(ripple, string.Ripple().HighLimit()) << line;
    EXPECT_EQ(enabled, string.ThermalEnabledSetting() ? "true" : "false") << line;
    EXPECT_NEAR(voltage, string.ThermalVLimit(), 0.0005) << line;
    EXPECT_NEAR(temperature, string.ThermalTLimit(), 0.0005) << line;
    ++strings;
  }
  EXPECT_EQ(strings, 3);
}

// Mutated settings files checked as a start checks them and applied to a built model, seeded and
// bounded (names in other cases and names the reader does not know among the mutations): nothing
// escapes the check or the load, and a file that is not kept is set aside unchanged.
TEST(TQMSystem, FuzzedSettingsFilesApplyOrAreSetAside) {
  Model m(systest::TwoBatteries());
  m.Build();
  m.S().ApplyExtendedAlarms(*Request(elSystem, 0, 0, 13, 57.6, 52.8, 0.5));
  for (int b = 0; b < 2; ++b) m.S().SaveStringThermalSetting(m.String(b, 0));
  const std::string valid = qmtest::ReadFile(m.XcfgFile());
  std::mt19937 random(1701);
  const std::string pieces[] = {"-1",     "1e999", "nan", "\"", "<", "/>", "number=\"0\"", "TRUE", "\xE2\x82", "  ",
                                "<Thermal ", " Enabled=\"yes\" ", " ENABLED=\"0\"", " x=\"1\" ", "<Limits/>", "text"};
  for (int i = 0; i < 200; ++i) {
    std::string bytes = valid;
    for (int e = 0; e < 3; ++e) {
      const size_t at = random() % (bytes.size() + 1);
      if (random() % 2) bytes.insert(at, pieces[random() % std::size(pieces)]);
      else bytes.erase(at, random() % 8);
    }
    SCOPED_TRACE("iteration " + std::to_string(i));
    for (const auto& e : fs::directory_iterator(m.home.path()))
      if (e.path().extension() == ".bad") fs::remove(e.path());
    qmtest::WriteFile(m.XcfgFile(), bytes);
    EXPECT_NO_THROW(TQMSystem::CheckXmlConfig([](int, int) { return true; }, m.XcfgFile()));
    EXPECT_NO_THROW(m.S().LoadXmlConfig(m.XcfgFile()));
    if (!fs::exists(m.XcfgFile())) {
      int aside = 0;
      for (const auto& e : fs::directory_iterator(m.home.path()))
        if (e.path().extension() == ".bad") {
          EXPECT_EQ(qmtest::ReadFile(e.path()), bytes);
          ++aside;
        }
      EXPECT_EQ(aside, 1);
    }
  }
}

}  // namespace
