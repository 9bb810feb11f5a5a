// The controller's construction on a program folder, its ini keys, its scan-state edges and the
// event store it opens.

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "ControlTestSupport.h"
#include "core/base/OperatorNotice.h"
#include "core/base/QMConfig.h"
#include "core/base/QMUtils.h"
#include "core/model/TProbe_type.h"
#include "core/model/uQMSystem.h"
#include "lib/json/Json.h"
#include "testsupport/Utf16Text.h"
#include "platform/DefaultSystemName.h"
#include "store/uDatastore.h"
#include "store/uStoreWriter.h"
#include "testsupport/Fuzz.h"

using controltest::Fixture;

namespace {

// Alarms left open in the store, as a run that ended without closing them leaves them.
void SaveOpenAlarms(TQMControl& aControl, int aCount) {
  for (int i = 1; i <= aCount; ++i) {
    TAlarmStartEvent start;
    start.BatteryNo = 1, start.StringNo = 1, start.ProbeNumber = i, start.AlarmType = "HV";
    start.TimeStamp = TAlarmEventFactory::LocalTimeStamp();
    aControl.DataStore()->SaveAlarm(&start);
  }
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

TEST_F(Fixture, FirstStartWritesACompleteIniTheLogHeaderAndTheDatabase) {
  QM_REQUIRE_TOOL("crudini");
  QM_REQUIRE_TOOL("sqlite3");
  Create();
  const std::string version = TQMControl::GetVersionString();
  EXPECT_EQ(version, "1.0.0.0");

  // The controller's keys and the settings sections' keys, as another reader sees them.
  EXPECT_EQ(Ini("Program settings", "Auto start"), "1");
  EXPECT_EQ(Ini("Program settings", "Minutes into day for scan"), "0");
  EXPECT_EQ(Ini("Program settings", "Voltage sensitivity"), "5");
  EXPECT_EQ(Ini("Program settings", "Interval to check on voltage alarmed cells (in Mins.)"), "10");
  EXPECT_EQ(Ini("Program settings", "Time limit to check on voltage alarmed cells (in Mins.)"), "60");
  EXPECT_EQ(Ini("Program settings", "Number of temperatures to average"), "10");
  EXPECT_EQ(Ini("Program settings", "RS485Compat"), "<missing>");
  EXPECT_EQ(Ini("Program settings", "SequentialOhmic"), "<missing>");
  EXPECT_EQ(Ini("Scan frequency settings", "Voltage"), "1");
  EXPECT_EQ(Ini("Scan frequency settings", "Resistance"), "24");
  EXPECT_EQ(Ini("Modbus", "System Unit ID"), "1");
  EXPECT_EQ(Ini("HTTP", "Port"), "80");
  EXPECT_EQ(Ini("HTTP", "String page refresh period"), "60");
  EXPECT_EQ(Ini("HTTP", "Maximum discharge file count"), "50");
  EXPECT_EQ(Ini("CentralServer", "Port"), "3000");
  EXPECT_EQ(Ini("Program settings", "Minimum length of discharge (in Secs.)"), "5");

  const std::string log = LogText();
  EXPECT_NE(log.find("Quellmark version " + version), std::string::npos) << log;
  EXPECT_NE(log.find("Logfile for Thursday 14 March 2024"), std::string::npos) << log;
  EXPECT_NE(log.find("Created @ "), std::string::npos) << log;
  EXPECT_NE(log.find("Application started (V" + version + ")"), std::string::npos) << log;
  EXPECT_LT(log.find("Quellmark version"), log.find("Application started")) << log;

  const std::string tables = Sql("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;");
  EXPECT_NE(tables.find("AlarmRecord\n"), std::string::npos) << tables;
  EXPECT_NE(tables.find("CycleRecord\n"), std::string::npos) << tables;
  EXPECT_NE(tables.find("EventRecord\n"), std::string::npos) << tables;
  EXPECT_TRUE(std::filesystem::exists(home / "quellmark.db3"));
}

TEST_F(Fixture, TheSystemIsNamedAfterTheComputer) {
  Create();
  EXPECT_EQ(control->System().Name(), plat::GetDefaultSystemName("Quellmark"));
  EXPECT_FALSE(control->System().Name().empty());
}

TEST_F(Fixture, ConstructionAndDestructionRepeatInOneProcess) {
  for (int i = 0; i < 3; ++i) {
    Create();
    EXPECT_EQ(LogManager(), LogManager());
    EXPECT_NE(LogManager(), nullptr);
    EXPECT_TRUE(control->Stopped());
    control.reset();
    EXPECT_EQ(LogManager(), nullptr);
  }
  EXPECT_EQ(CountOf(LogText(), "Application started"), 3u);
}

// Every key of "quellmark.ini", read at the controller's construction as its key reads it: the
// value the program uses (in the key's unit), whether that is the value written, another value the
// key's reading gives (said once: "is read as ..."), or a refusal (a text where a number or a switch
// belongs, or a value that would switch a protection off or delay it past sense), which keeps the
// key's default and says so; then what the next write of the file leaves for the key. The settings
// object and the controller read the file together, as at every start. Before, each value the
// reading changes (-7 s, -12 tenths, Language 258, CentralServer Enabled 7, Thermal Interval 5.5,
// GuardPeriodMinutes -90, "Voltage sensitivity" 9) was refused, and a refusal stopped the start.
namespace {

enum class Read { Taken, ReadAs, Refused };

struct KeyCase {
  const char* section;
  const char* key;
  const char* text;
  double (*used)(const TQMControl&);
  double expected;  // the value used, in the key's unit
  Read outcome;
  const char* said;     // ReadAs: the value named; Refused: what follows "key=text "
  const char* written;  // the key in the file after the next write ("<missing>": removed)
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << "[" << c.section << "] " << c.key << "=" << c.text; }

constexpr const char* kPS = "Program settings";
constexpr const char* kSwitchWhy = "is not a switch: it takes 1 or 0, yes or no, true or false, on or off. ";
double Minutes(double aSpan) { return std::round(aSpan * plat::MinsPerDay * 1000) / 1000; }
double Level(const TQMControl&) { return LogManager() ? double(LogManager()->Level()) : -1; }
double MinDischarge(const TQMControl& q) { return std::round(q.Config().Discharge().MinPeriod() * plat::SecsPerDay); }
double Hysteresis(const TQMControl& q) {
  return std::round(double(q.Config().Temperature().Hysteresis()) * 10) / 10.0;
}
double Language(const TQMControl& q) {
  const std::string code = q.Config().General().LangaugeCode();
  return code == "fr" ? 2 : code == "zh" ? 3 : code == "ko" ? 4 : code == "ja" ? 5 : 1;
}
double AutoStart(const TQMControl& q) { return q.auto_start(); }
double RescanMinutes(const TQMControl& q) { return q.RescanDelayMinutes(); }
double Audible(const TQMControl& q) { return q.audibleAlarm(); }
double Sequential(const TQMControl& q) { return q.ScanStyle() == ssSequential; }
double Sensitivity(const TQMControl& q) { return q.V_sensitivitySetting(); }
double CheckInterval(const TQMControl& q) { return Minutes(q.alarmedVoltageCheckInterval()); }
double CheckLimit(const TQMControl& q) { return Minutes(q.alarmedVoltageCheckLimit()); }
double Averaged(const TQMControl& q) {
  return q.numberOfTemperaturesToAverage() == TemperaturesToAverage ? q.numberOfTemperaturesToAverage() : -999;
}
double FullDuplex(const TQMControl& q) { return q.RS485Mode() == rsFullDuplex; }
double VScan(const TQMControl& q) { return q.VScanInterval(); }
double ZScan(const TQMControl& q) { return q.ZScanInterval(); }
double Modbus(const TQMControl& q) { return q.IsModbusEnabled(); }
double UnitId(const TQMControl& q) { return q.ModbusBaseUnitId(); }
double WriteEnabled(const TQMControl& q) { return q.Config().Modbus().WriteEnabled(); }
double MaxConnections(const TQMControl& q) { return q.Config().Modbus().MaxConnections(); }
double IdleTimeout(const TQMControl& q) { return q.Config().Modbus().IdleTimeout(); }
double Http(const TQMControl& q) { return q.IsHTTPEnabled(); }
double Authorization(const TQMControl& q) { return q.IsHTTPAuthorizationRequired(); }
double SystemRefresh(const TQMControl& q) { return q.HTTPSystemRefreshPeriod(); }
double DischargeFiles(const TQMControl& q) { return q.HTTPMaxDischargeFileCount(); }
double HttpPort(const TQMControl& q) { return q.HTTPPort(); }
double Ripple(const TQMControl& q) { return q.Config().General().RippleHysteresis(); }
double DailyDays(const TQMControl& q) { return q.Config().General().DaysDailyData(); }
double OhmicMode(const TQMControl& q) { return q.Config().General().OhmicModFreq(); }
double OhmicAveraging(const TQMControl& q) { return q.Config().General().OhmicAveraging(); }
double DisplayInC(const TQMControl& q) { return q.Config().Temperature().DisplayInC(); }
double Themes(const TQMControl& q) { return q.Config().UseThemes(); }
double AlarmPercent(const TQMControl& q) { return q.Config().AutoSet().AlarmPercent(); }
double TimerPercent(const TQMControl& q) { return q.Config().AutoSet().TimerPercent(); }
double TimerInterval(const TQMControl& q) { return q.Config().AutoSet().TimerInterval(); }
double Central(const TQMControl& q) { return q.Config().AppServer().Enabled(); }
double CentralPort(const TQMControl& q) { return q.Config().AppServer().Port(); }
double QueueLimit(const TQMControl& q) { return q.Config().AppServer().QueueLimit(); }
double ThermalInterval(const TQMControl& q) { return q.Config().Thermal().IntervalHours(); }
double Guard(const TQMControl& q) { return Minutes(q.Config().Thermal().GuardPeriod()); }
double Sua(const TQMControl& q) { return q.Config().Timeouts().SUA(); }
double Rzd(const TQMControl& q) { return q.Config().Timeouts().RZD(); }
double Atex(const TQMControl& q) { return q.Config().Timeouts().AtexDelay(); }

const char* kDischargeKey = "Minimum length of discharge (in Secs.)";
const char* kHysteresisKey = "Degrees for temperature alarm Hysteresis (x0.1, e.g. Enter 7 for 0.7 degrees)";
const char* kCheckIntervalKey = "Interval to check on voltage alarmed cells (in Mins.)";
const char* kCheckLimitKey = "Time limit to check on voltage alarmed cells (in Mins.)";
const char* kAveragedKey = "Number of temperatures to average";

const KeyCase kKeyCases[] = {
    // [Program settings], the settings object's keys.
    {kPS, "LogLevel", "Warn", Level, TQMLogConfig::llNotice, Read::ReadAs, "notice", "Warn"},
    {kPS, "LogLevel", "warn", Level, TQMLogConfig::llWarn, Read::Taken, "", "warn"},
    {kPS, "UseThemes", "7", Themes, 1, Read::ReadAs, "on", "7"},
    {kPS, kDischargeKey, "-7", MinDischarge, 7, Read::ReadAs, "7", "7"},
    {kPS, kDischargeKey, "3600", MinDischarge, 3600, Read::Taken, "", "3600"},
    {kPS, kDischargeKey, "86400", MinDischarge, 5, Read::Refused,
     "is out of range: it cannot be higher than 3600 (a discharge, a recharge, a temperature or a current alarm "
     "would have to last longer than an hour to count). Its default is used: 5.",
     "86400"},
    {kPS, kDischargeKey, "5 s", MinDischarge, 5, Read::Refused, "is not a number. Its default is used: 5.", "5 s"},
    {kPS, kDischargeKey, "2.5", MinDischarge, 5, Read::Refused, "is not a whole number. Its default is used: 5.",
     "2.5"},
    {kPS, kHysteresisKey, "-12", Hysteresis, 1.2, Read::ReadAs, "12", "12"},
    {kPS, kHysteresisKey, "150", Hysteresis, 15, Read::Taken, "", "150"},
    {kPS, "Display Temperature in C", "0", DisplayInC, 0, Read::Taken, "", "0"},
    {kPS, "Ripple hysteresis(V)", "-0.25", Ripple, -0.25, Read::Taken, "", "-0.250"},
    {kPS, "Ripple hysteresis(V)", "1e400", Ripple, 0,
     Read::Refused, "is out of range: the number is too large to be held. Its default is used: 0.", "1e400"},
    {kPS, "Days of daily data to keep", "-5", DailyDays, -5, Read::Taken, "", "-5"},
    {kPS, "Ohmic mode", "Cb", OhmicMode, 32, Read::Taken, "", "Cb"},
    {kPS, "Ohmic mode", "Z", OhmicMode, -1, Read::ReadAs, "no override", "Z"},
    {kPS, "Resistance sensitivity", "400", OhmicAveraging, 400, Read::Taken, "", "400"},
    {kPS, "Resistance sensitivity", "-1", OhmicAveraging, 0, Read::Refused,
     "is out of range: it cannot be less than 0 (a negative count of days would classify no ohmic value at all). "
     "Its default is used: 0.",
     "-1"},
    {kPS, "Language", "258", Language, 2, Read::ReadAs, "2", "258"},
    {kPS, "Language", "3", Language, 3, Read::Taken, "", "3"},
    {kPS, "Language", "7", Language, 1, Read::ReadAs, "1", "7"},
    // [Program settings], the controller's keys.
    {kPS, "Auto start", "off", AutoStart, 0, Read::Taken, "", "0"},
    {kPS, "Auto start", "ja", AutoStart, 1, Read::Refused, "%sIts default is used: on.", "ja"},
    {kPS, "Minutes into day for scan", "90", RescanMinutes, 90, Read::Taken, "", "90"},
    {kPS, "Minutes into day for scan", "1500", RescanMinutes, 60, Read::ReadAs, "60", "60"},
    {kPS, "Minutes into day for scan", "-60", RescanMinutes, 1380, Read::ReadAs, "1380", "1380"},
    {kPS, "Audible alarm", "y", Audible, 0, Read::Refused, "%sIts default is used: off.", "y"},
    {kPS, "Audible alarm", " Yes", Audible, 1, Read::Taken, "", "1"},
    {kPS, "Audible alarm", "2", Audible, 1, Read::ReadAs, "on", "1"},
    {kPS, "SequentialOhmic", "-1", Sequential, 1, Read::Taken, "", "-1"},
    {kPS, "SequentialOhmic", "5", Sequential, 0, Read::ReadAs, "0", "5"},
    {kPS, "Voltage sensitivity", "9", Sensitivity, 5, Read::ReadAs, "5", "5"},
    {kPS, "Voltage sensitivity", "-3", Sensitivity, 0, Read::ReadAs, "0", "0"},
    {kPS, "Voltage sensitivity", "high", Sensitivity, 5, Read::Refused, "is not a number. Its default is used: 5.",
     "high"},
    {kPS, kCheckIntervalKey, "-7", CheckInterval, 7, Read::ReadAs, "7", "7"},
    {kPS, kCheckIntervalKey, "1441", CheckInterval, 1441, Read::Taken, "", "1441"},
    {kPS, kCheckLimitKey, "60", CheckLimit, 61, Read::Taken, "", "60"},
    {kPS, kCheckLimitKey, "-60", CheckLimit, 61, Read::ReadAs, "60", "60"},
    {kPS, kAveragedKey, "-4", Averaged, -4, Read::Taken, "", "-4"},
    {kPS, kAveragedKey, "100", Averaged, 100, Read::Taken, "", "100"},
    {kPS, kAveragedKey, "101", Averaged, 10, Read::Refused,
     "is out of range: it cannot be higher than 100 (an average of more readings would hide a rise of temperature "
     "past sense). Its default is used: 10.",
     "101"},
    {kPS, "RS485Compat", "1", FullDuplex, 1, Read::Taken, "", "1"},
    {kPS, "RS485Compat", "0", FullDuplex, 0, Read::Taken, "", "<missing>"},
    {kPS, "RS485Compat", "2", FullDuplex, 0, Read::ReadAs, "0", "<missing>"},
    // [Scan frequency settings]: the low byte, an interval the schedule knows or the one before.
    {"Scan frequency settings", "Voltage", "6", VScan, 6, Read::Taken, "", "6"},
    {"Scan frequency settings", "Voltage", "257", VScan, 1, Read::ReadAs, "1", "1"},
    {"Scan frequency settings", "Voltage", "2", VScan, 1, Read::ReadAs, "1", "1"},
    {"Scan frequency settings", "Voltage", "hourly", VScan, 1, Read::Refused,
     "is not a number. Its default is used: 1.", "hourly"},
    {"Scan frequency settings", "Resistance", "12.0", ZScan, 12, Read::Taken, "", "12"},
    {"Scan frequency settings", "Resistance", "13", ZScan, 24, Read::ReadAs, "24", "24"},
    {"Scan frequency settings", "Resistance", "268", ZScan, 12, Read::ReadAs, "12", "12"},
    // [Modbus]
    {"Modbus", "Enabled", "ja", Modbus, 0, Read::Refused, "%sIts default is used: off.", "ja"},
    {"Modbus", "Enabled", "1", Modbus, 1, Read::Taken, "", "1"},
    {"Modbus", "System Unit ID", "0", UnitId, 1, Read::ReadAs, "1", "1"},
    {"Modbus", "System Unit ID", "300", UnitId, 1, Read::Refused,
     "is not a unit identifier: Modbus addresses units 1 to 255. Its default is used: 1.", "300"},
    {"Modbus", "WriteEnabled", "true", WriteEnabled, 1, Read::Taken, "", "1"},
    {"Modbus", "MaxConnections", "1001", MaxConnections, 32, Read::ReadAs, "32", "1001"},
    {"Modbus", "IdleTimeout", "0", IdleTimeout, 60, Read::ReadAs, "60", "0"},
    // [HTTP]
    {"HTTP", "Enabled", "on", Http, 1, Read::Taken, "", "1"},
    {"HTTP", "Authorization needed", "true", Authorization, 1, Read::Taken, "", "1"},
    {"HTTP", "System page refresh period", "0", SystemRefresh, 0, Read::Taken, "", "0"},
    {"HTTP", "Maximum discharge file count", "-5", DischargeFiles, -5, Read::Taken, "", "-5"},
    {"HTTP", "Port", "8080", HttpPort, 8080, Read::Taken, "", "8080"},
    {"HTTP", "Port", "99999", HttpPort, 80, Read::Refused,
     "is not a port number: it takes 1 to 65535. Its default is used: 80.", "99999"},
    // [Autoset]
    {"Autoset", "AlarmPercent", "150", AlarmPercent, 25, Read::Refused,
     "is out of range: it cannot be higher than 100 (limits further from the mean than 100 % are never crossed, and "
     "limits on the wrong side of it always are). Its default is used: 25.",
     "150"},
    {"Autoset", "TimerPercent", "40", TimerPercent, 40, Read::Taken, "", "40"},
    {"Autoset", "TimerInterval", "400", TimerInterval, 400, Read::Taken, "", "400"},
    {"Autoset", "TimerInterval", "0", TimerInterval, 35, Read::Refused,
     "is out of range: it cannot be less than 1 (autoset would set the limits from no day of readings). Its default "
     "is used: 35.",
     "0"},
    // [CentralServer]
    {"CentralServer", "Enabled", "7", Central, 1, Read::ReadAs, "on", "1"},
    {"CentralServer", "Port", "65536", CentralPort, 3000, Read::Refused,
     "is not a port number: it takes 1 to 65535. Its default is used: 3000.", "65536"},
    {"CentralServer", "QueueLimit", "0", QueueLimit, 5000, Read::ReadAs, "5000", "0"},
    {"CentralServer", "QueueLimit", "200000", QueueLimit, 5000, Read::ReadAs, "5000", "200000"},
    {"CentralServer", "QueueLimit", "100000", QueueLimit, 100000, Read::Taken, "", "100000"},
    // [Thermal]
    {"Thermal", "Interval", "5.5", ThermalInterval, 6, Read::ReadAs, "6", "6"},
    {"Thermal", "Interval", "0.4", ThermalInterval, 12, Read::ReadAs, "12", "12"},
    {"Thermal", "Interval", "24.4", ThermalInterval, 24, Read::ReadAs, "24", "24"},
    {"Thermal", "Interval", "25", ThermalInterval, 12, Read::ReadAs, "12", "12"},
    {"Thermal", "Interval", "soon", ThermalInterval, 12, Read::Refused, "is not a number. Its default is used: 12.",
     "soon"},
    {"Thermal", "GuardPeriodMinutes", "-90", Guard, 90, Read::ReadAs, "90", "-90"},
    {"Thermal", "GuardPeriodMinutes", "1e3", Guard, 1000, Read::Taken, "", "1e3"},
    {"Thermal", "GuardPeriodMinutes", "2880", Guard, 60, Read::Refused,
     "is out of range: it cannot be higher than 1440 (no thermal runaway would be counted down for more than a day "
     "after a discharge). Its default is used: 60.",
     "2880"},
    // [Timeouts], never written.
    {"Timeouts", "SUA", "0", Sua, 2000, Read::Refused,
     "is out of range: it takes 1 to 60000 ms (less leaves the units no time to answer). Its default is used: 2000.",
     "0"},
    {"Timeouts", "RZD", "-1", Rzd, -1, Read::Taken, "", "-1"},
    {"Timeouts", "AtexDelay", "30", Atex, 120, Read::ReadAs, "120", "30"},
    {"Timeouts", "AtexDelay", "100000", Atex, 120, Read::Refused,
     "is out of range: it cannot be higher than 86400 (the ohmic values of ATEX units would be read less than once "
     "a day). Its default is used: 120.",
     "100000"},
};

}  // namespace

class IniKeys : public Fixture, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(IniKeys, AreReadAsTheirKeysReadThemAndWrittenBack) {
  QM_REQUIRE_TOOL("crudini");
  const KeyCase& c = GetParam();
  WriteIni(plat::Format("[%s]\r\n%s=%s\r\n", std::string(c.section), std::string(c.key), std::string(c.text)));
  Create();
  EXPECT_NEAR(c.used(*control), c.expected, 1e-9);
  const std::string written = std::string(TrimSetting(c.text));
  const std::vector<TSettingReading> read = control->Config().Readings();
  const std::vector<TSettingRefusal> refused = control->Config().Refusals();
  ASSERT_EQ(read.size(), c.outcome == Read::ReadAs ? 1u : 0u) << read.front().Line();
  ASSERT_EQ(refused.size(), c.outcome == Read::Refused ? 1u : 0u) << refused.front().Line;
  const std::string head = plat::Format("[%s] %s=%s ", std::string(c.section), std::string(c.key), written);
  if (c.outcome == Read::ReadAs) {
    EXPECT_EQ(read[0].Line(), head + "is read as " + c.said);
  }
  if (c.outcome == Read::Refused) {
    std::string said = c.said;
    if (said.starts_with("%s")) said = kSwitchWhy + said.substr(2);
    EXPECT_EQ(refused[0].Line, head + said);
    EXPECT_EQ(refused[0].File, home / "quellmark.ini");
  }
  control->write_ini_file();
  EXPECT_EQ(Ini(c.section, c.key), c.written);
  control.reset();
  DisplayInCelsius = true;
  TemperaturesToAverage = 10;
}

INSTANTIATE_TEST_SUITE_P(Controller, IniKeys, ::testing::ValuesIn(kKeyCases),
                         [](const ::testing::TestParamInfo<KeyCase>& i) { return "Key" + std::to_string(i.index); });

// The settings file's refusals and readings are said once by the construction (the log, whatever
// its level, the console; the refusals with their defaults also among the start's notices and in
// api/v1/system),
// and never refuse the start: the start refuses only the per-string settings' limits for the strings
// of the loaded grid (two batteries, the first of two strings). Before, "Audible alarm=loud" was
// one of the start's refusals and nothing was monitored.
TEST_F(Fixture, TheSettingsFileIsSaidOnceAndOnlyThePerStringSettingsRefuseTheStart) {
  WriteGrid(systest::TwoBatteries());
  // The lines go to the log whatever level the file asks for.
  WriteIni("[Program settings]\r\nAudible alarm=loud\r\nVoltage sensitivity=9\r\nLogLevel=error\r\n");
  qmtest::WriteFile(home / "batconfig.xcfg", R"(<system>
  <battery number="1"><string number="2"><thermal enabled="on"><limits temperature="45"/></thermal></string></battery>
  <battery number="2"><string number="1" rechargeLimit="12"/><string number="2" rechargeLimit="12"/></battery>
</system>)");
  std::vector<std::string> console;
  std::mutex consoleLock;
  SetOperatorObserver([&](const std::string& aText) {
    std::lock_guard g(consoleLock);
    console.push_back(aText);
  });
  Create();
  SetOperatorObserver(nullptr);
  const std::string ini = (home / "quellmark.ini").string();
  const std::string refusal =
      "[Program settings] Audible alarm=loud is not a switch: it takes 1 or 0, yes or no, true or false, on or off. "
      "Its default is used: off.";
  const std::vector<std::string> notices{
      "the settings file \"" + ini + "\" holds settings that are refused: each takes the default named below and the "
      "monitoring goes on; mend them in the file",
      "  " + refusal};
  EXPECT_EQ(EnglishLines(control->StartNotices()), notices);
  std::vector<std::string> said{
      "the settings file \"" + ini + "\" holds values that are read otherwise than written:",
      "  [Program settings] Voltage sensitivity=9 is read as 5"};
  said.insert(said.end(), notices.begin(), notices.end());
  EXPECT_EQ(console, said);
  const std::string log = LogText();
  for (const std::string& line : said) EXPECT_EQ(CountOf(log, line + "\r\n"), 1u) << line << "\n" << log;
  EXPECT_EQ(control->GetSimpleSystem(false)->refusedSettings, std::vector<std::string>{refusal});

  control->Grid().LoadFromFile(control->full_config_filename(), false);
  std::vector<std::pair<std::string, std::string>> refused;
  for (const TSettingRefusal& r : control->RefusedSettings()) refused.emplace_back(r.File.filename().string(), r.Line);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"batconfig.xcfg", "thermal of battery 1 string 2 in the per-string settings is switched on without both limits "
                         "(thermal.limits.voltage not set, thermal.limits.temperature 45): it would detect no "
                         "thermal runaway, and the program takes none of that string's settings from the file."},
      {"batconfig.xcfg", "battery 2 string 2 of the per-string settings is not in the configuration: its settings "
                         "apply to no string."},
  };
  EXPECT_EQ(refused, expected);
  // Mended, nothing is refused or said.
  qmtest::WriteFile(home / "batconfig.xcfg", R"(<system><battery number="2"><string number="1"/></battery></system>)");
  WriteIni("[Program settings]\r\nAudible alarm=on\r\nVoltage sensitivity=5\r\n");
  control.reset();
  Create();
  control->Grid().LoadFromFile(control->full_config_filename(), false);
  EXPECT_TRUE(control->RefusedSettings().empty());
  EXPECT_TRUE(control->StartNotices().empty());
  EXPECT_TRUE(control->GetSimpleSystem(false)->refusedSettings.empty());
}

TEST_F(Fixture, AQueueLimitOverrideIsLogged) {
  WriteIni("[CentralServer]\r\nQueueLimit=100000\r\n");
  Create();
  EXPECT_NE(LogText().find("User override queue limit: 100000"), std::string::npos) << LogText();
}


TEST_F(Fixture, AnUnwritableIniIsLoggedAndShownAndAnUnchangedSettingWritesNothing) {
  Create();
  // The file becomes a folder: the rewrite cannot replace it.
  std::filesystem::remove(home / "quellmark.ini");
  std::filesystem::create_directory(home / "quellmark.ini");
  control->SetaudibleAlarm(true);
  EXPECT_TRUE(control->audibleAlarm());
  EXPECT_NE(LogText().find("Error: Writing to INI file: "), std::string::npos) << LogText();
  auto shown = dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].type, plat::TMsgDlgType::mtError);
  EXPECT_EQ(shown[0].text.rfind("errINIFileAccess \r", 0), 0u) << shown[0].text;

  // The same value again does not try to write.
  control->SetaudibleAlarm(true);
  EXPECT_TRUE(dialogs.Take().empty());
  EXPECT_EQ(CountOf(LogText(), "Writing to INI file"), 1u);
}

TEST_F(Fixture, SettersPostAndSwitchWhatTheyOwn) {
  Create();
  sink->Take();
  control->Setauto_start(true);
  control->Setauto_start(false);
  auto posted = sink->Take();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].message.msg, WM_AUTOSTART_CHANGED);
  EXPECT_EQ(posted[0].message.lParam, 1);
  EXPECT_EQ(posted[1].message.lParam, 0);

  control->SetVerboseErrorLog(true);
  EXPECT_TRUE(LogManager()->DebugMode());
  EXPECT_THROW(control->SetVScanInterval(2), ERangeError);
  EXPECT_THROW(control->SetZScanInterval(6), ERangeError);
  control->SetVScanInterval(0);
  EXPECT_EQ(control->VScanInterval(), 0);
  control->SetV_Sensitivity(3);
  // With constant voltage scanning the sensitivity applies once the start-up voltage pass is done;
  // before it, 1.
  EXPECT_EQ(control->V_Sensitivity(), 1);
}

TEST_F(Fixture, ScanStartFailsWithoutALoopAndStopWithoutThreadStopsAtOnce) {
  Create();
  sink->Take();
  int failures = 0;
  control->OnStartup_Fail = [&] {
    ++failures;
    // A start while one is being made is refused and changes nothing.
    EXPECT_EQ(control->ScanState(), psStartRequested);
    EXPECT_FALSE(control->StartScanning(false));
    EXPECT_EQ(control->ScanState(), psStartRequested);
  };
  EXPECT_FALSE(control->StartScanning(false));
  EXPECT_EQ(failures, 1);
  EXPECT_TRUE(control->Stopped());
  auto posted = sink->Take();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].message.wParam, seScanningState);
  EXPECT_EQ(posted[0].message.lParam, psStartRequested);
  EXPECT_EQ(posted[1].message.wParam, seScanningState);
  EXPECT_EQ(posted[1].message.lParam, psStopped);

  control->StopScanning();
  posted = sink->Take();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].message.wParam, seScanEndStyle);
  EXPECT_EQ(posted[0].message.lParam, 0);
  EXPECT_EQ(posted[1].message.wParam, seScanningState);
  EXPECT_EQ(posted[1].message.lParam, psStopped);
}

TEST_F(Fixture, WithoutAWindowPostsAreDroppedAndSendReturnsAtOnce) {
  sink.reset();
  Create();
  EXPECT_FALSE(control->PostToParent(WM_SYSTEM_EVENT, seAlive, 0));
  EXPECT_FALSE(control->SendToParent(WM_SYSTEM_EVENT, seAfterCurrentTempScan, 0));
  EXPECT_FALSE(control->StartScanning(false));
  control->StopScanning();
}

TEST_F(Fixture, InitializeClosesTheAlarmsLeftOpenOnce) {
  QM_REQUIRE_TOOL("sqlite3");
  WriteIni("[Program settings]\r\nReverse current=1\r\n[CentralServer]\r\nRemoteControl=1\r\n");
  Create();
  SaveOpenAlarms(*control, 2);
  control->Initialize();
  control->Initialize();
  const std::string log = LogText();
  EXPECT_EQ(CountOf(log, "Auto closed 2 active alarms in database."), 1u) << log;
  EXPECT_EQ(CountOf(log, "Auto closed"), 1u) << log;
  EXPECT_NE(log.find("IMPORTANT: Reverse current mode enabled."), std::string::npos);
  EXPECT_NE(log.find("Detected that remote control from server is allowed."), std::string::npos);
  EXPECT_EQ(Sql("SELECT EndStyle FROM AlarmRecord ORDER BY ID;"), "4\n4\n");
}

// The start-up's close meets a database that cannot be written (another program's lock, as a full
// disk would): the log says what failed and no count, the close waits, and once it lands the count
// is of the rows it closed (before, "Auto closed 2" came right after a close that failed).
TEST_F(Fixture, InitializeCountsOnlyTheRowsItClosedAndSaysWhatFailed) {
  QM_REQUIRE_TOOL("sqlite3");
  Create();
  SaveOpenAlarms(*control, 2);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((home / "quellmark.db3").c_str(), &other), SQLITE_OK);
  // The writer may still be looking at the new file's list (its maintenance, on a connection of
  // its own): the other program waits for it, as the sqlite3 shell with a time-out would.
  sqlite3_busy_timeout(other, qmtest::ScaledMs(10000));
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
  control->Initialize();
  const auto logFile = home / "logfiles" / "QM20240314.log";
  auto said = [&](const std::string& text) { return qmtest::ReadFile(logFile).find(text) != std::string::npos; };
  for (int i = 0; i < 600 && !said("Error closing the active alarms: database is locked"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(said("Error closing the active alarms: database is locked")) << qmtest::ReadFile(logFile);
  EXPECT_FALSE(said("Auto closed")) << qmtest::ReadFile(logFile);
  sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  for (int i = 0; i < 600 && !said("Auto closed"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string log = qmtest::ReadFile(logFile);
  EXPECT_EQ(CountOf(log, "Auto closed 2 active alarms in database."), 1u) << log;
  EXPECT_EQ(Sql("SELECT EndStyle FROM AlarmRecord ORDER BY ID;"), "4\n4\n");
}

// Another program holds the database under an EXCLUSIVE lock when the program starts (as at the
// start after a kill while it held it): the controller is made, the log and the operator hear that
// the store waits, the rows that come are kept, and once the lock goes the store opens and writes
// them behind the start's close. A file that is no database still ends the start.
TEST_F(Fixture, AStartWhileAnotherProgramLocksTheDatabaseWaitsForIt) {
  QM_REQUIRE_TOOL("sqlite3");
  Create();
  SaveOpenAlarms(*control, 1);  // a run that ended with an alarm open
  control.reset();
  std::mutex toldLock;
  std::string told;
  SetOperatorObserver([&](const std::string& aText) {
    std::lock_guard g(toldLock);
    told += aText + "\n";
  });
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((home / "quellmark.db3").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_NO_THROW(Create());
  EXPECT_TRUE(control->StoreWaits());
  control->Initialize();
  TAlarmStartEvent start;
  start.BatteryNo = 1, start.StringNo = 1, start.ProbeNumber = 7, start.AlarmType = "LV";
  start.TimeStamp = TAlarmEventFactory::LocalTimeStamp();
  control->StoreWriter().SaveAlarm(start);
  const auto logFile = home / "logfiles" / "QM20240314.log";
  EXPECT_NE(qmtest::ReadFile(logFile).find("The event store waits: "), std::string::npos) << qmtest::ReadFile(logFile);
  {
    std::lock_guard g(toldLock);
    EXPECT_NE(told.find("the event store waits: "), std::string::npos) << told;
  }
  sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_TRUE(control->FlushStore(qmtest::Scaled(std::chrono::seconds(120))));
  EXPECT_FALSE(control->StoreWaits());
  EXPECT_EQ(Sql("SELECT EndStyle || DisplayNo FROM AlarmRecord ORDER BY ID;"), "41\n17\n");
  EXPECT_NE(qmtest::ReadFile(logFile).find("The event store is open"), std::string::npos);
  SetOperatorObserver(nullptr);
  control.reset();
  std::filesystem::remove(home / "quellmark.db3");
  qmtest::WriteFile(home / "quellmark.db3", std::string(4096, 'x'));
  EXPECT_ANY_THROW(Create());
}

// The last run left more rows waiting in the pending file than the writer keeps in memory: alarms
// of cells 1 to 10000 on, the ends of cells 1 to 5 (beyond the bound, on disk), and cell 7 low at
// its stop. This run's cell 7 goes low and back, its first row queued even before the start's close.
// The close lands behind every row of the last run and before every row of this run: the old ends
// end their own rows, the close ends what the last run left on, and cell 7's row of this run ends by
// its own clear. (Before, the close was queued among this run's rows and a batch took them while the
// last run's rows still waited on disk: it ended this run's row and left the last run's for good.)
TEST_F(Fixture, TheStartsCloseComesAfterEveryRowTheLastRunLeftAndBeforeThisRuns) {
  QM_REQUIRE_TOOL("sqlite3");
  const size_t onCells = TStoreWriter::kMaxWaiting;
  std::string text = std::string(TPendingFile::kHeader) + "\n";
  TStoreWrite w;
  w.BatteryNo = 2;
  w.StringNo = 1;
  w.AlarmType = "HV";
  auto add = [&](TStoreWrite::TKind aKind, int32_t aProbe, const char* aType) {
    w.Kind = aKind;
    w.ProbeNumber = aProbe;
    w.AlarmType = aType;
    w.TimeStamp = 1710000000 + static_cast<int64_t>(++w.Seq);
    text += EncodeStoreWrite(w) + "\n";
  };
  for (size_t probe = 1; probe <= onCells; ++probe) add(TStoreWrite::wkAlarmStart, static_cast<int32_t>(probe), "HV");
  for (int32_t probe = 1; probe <= 5; ++probe) add(TStoreWrite::wkAlarmEnd, probe, "HV");
  add(TStoreWrite::wkAlarmStart, 7, "LV");
  qmtest::WriteFile(home / "quellmark.db3-pending", text);
  Create();
  TAlarmStartEvent start;
  start.BatteryNo = 2, start.StringNo = 1, start.ProbeNumber = 7, start.AlarmType = "LV";
  start.TimeStamp = TAlarmEventFactory::LocalTimeStamp();
  control->StoreWriter().SaveAlarm(start);
  control->Initialize();
  TAlarmEndEvent end;
  end.BatteryNo = 2, end.StringNo = 1, end.ProbeNumber = 7, end.AlarmType = "LV";
  end.TimeStamp = start.TimeStamp + 1;
  control->StoreWriter().SaveAlarm(end);
  ASSERT_TRUE(control->FlushStore(qmtest::Scaled(std::chrono::seconds(300))));
  EXPECT_EQ(Sql("SELECT AlarmType || DisplayNo || ':' || EndStyle FROM AlarmRecord WHERE DisplayNo <= 7 ORDER BY ID;"),
            "HV1:2\nHV2:2\nHV3:2\nHV4:2\nHV5:2\nHV6:4\nHV7:4\nLV7:4\nLV7:2\n");
  EXPECT_EQ(Sql("SELECT count(*), sum(EndStyle = 4) FROM AlarmRecord;"), std::to_string(onCells + 2) + "|" +
                                                                             std::to_string(onCells - 5 + 1) + "\n");
  EXPECT_NE(LogText().find("Auto closed " + std::to_string(onCells - 5 + 1) + " active alarms in database."),
            std::string::npos);
}

TEST_F(Fixture, ToJsonHasThePlainFieldsAndNoOwnedObjects) {
  QM_REQUIRE_TOOL("jq");
  WriteIni("[HTTP]\r\nPort=8080\r\n[Program settings]\r\nRS485Compat=1\r\n");
  Create();
  const std::string json = control->ToJson()->AsJSonUtf8(false, true);
  auto q = [&](const std::string& filter) {
    auto r = qmtest::Run("jq -j " + qmtest::ShellQuote(filter), json);
    EXPECT_EQ(r.exitCode, 0) << json;
    return r.output;
  };
  EXPECT_EQ(q(".fHTTPPort"), "8080") << json;
  EXPECT_EQ(q(".fRecordingFilename"), "BatteryData.QMR");
  EXPECT_EQ(q(".fVScanInterval"), "1");
  EXPECT_EQ(q(".FLastFullColumn"), "-1");
  EXPECT_EQ(q(".fAudibleAlarm"), "false");
  // Enumerations as their ordinals, as the JSON mapping writes them.
  EXPECT_EQ(q(".fScanState"), "0");
  EXPECT_EQ(q(".fRS485Mode"), "1");
  EXPECT_EQ(q(".fUserZScanRequest"), "1");
  EXPECT_EQ(q(".FWorking_directory"), home.path().string());
  // Times as milliseconds since 1970: the last save is the construction (14 March 2024 10:00 UTC).
  EXPECT_EQ(q(".FLast_save"), "1710410400000");
  EXPECT_EQ(q("[has(\"fSystem\"), has(\"fConfig\"), has(\"OnTranslate\"), has(\"fDatastore\")] | any"), "false");
}

namespace {

const char kFullIni[] =
    "[Program settings]\r\nAuto start=0\r\nMinutes into day for scan=125\r\nAudible alarm=1\r\n"
    "SequentialOhmic=1\r\nVoltage sensitivity=3\r\n"
    "Interval to check on voltage alarmed cells (in Mins.)=25\r\n"
    "Time limit to check on voltage alarmed cells (in Mins.)=90\r\n"
    "Number of temperatures to average=4\r\nRS485Compat=1\r\n"
    "[Scan frequency settings]\r\nVoltage=6\r\nResistance=12\r\n"
    "[Modbus]\r\nEnabled=1\r\nSystem Unit ID=7\r\n"
    "[HTTP]\r\nEnabled=1\r\nAuthorization needed=1\r\nSystem page refresh period=11\r\n"
    "Battery page refresh period=12\r\nString page refresh period=13\r\nInfo page refresh period=14\r\n"
    "Maximum log file count=15\r\nMaximum discharge file count=16\r\nPort=8081\r\n";

}  // namespace

TEST_F(Fixture, TheControllersKeysSurviveAWriteAndARead) {
  WriteIni(kFullIni);
  Create();
  auto fields = [&] {
    auto json = control->ToJson();
    // Times of the construction, and the ohmic scan order, a key that is only ever read.
    for (const char16_t* name : {u"FLast_V_scan", u"FLast_Z_Scan", u"FLast_save", u"fScanStyle"}) json->Delete(name);
    return json->AsJSonUtf8(false, true);
  };
  const std::string before = fields();
  EXPECT_NE(before.find("\"fHTTPPort\":8081"), std::string::npos) << before;
  std::filesystem::remove(home / "quellmark.ini");
  control->write_ini_file();
  control.reset();
  Create();
  EXPECT_EQ(fields(), before);
}

TEST_F(Fixture, DamagedIniFilesGiveSettingsInTheirRanges) {
  qmtest::FuzzTempFolders shm;
  std::mt19937 rng(qmtest::FuzzSeed(2026));
  for (int i = 0; i < 60; ++i) {
    WriteIni(qmtest::Mutate(kFullIni, rng, "=[]\r\n-0123456789"));
    ASSERT_NO_THROW(Create()) << i;
    const int v = control->VScanInterval(), z = control->ZScanInterval();
    EXPECT_TRUE(v == 0 || v == 1 || v == 6) << i;
    EXPECT_TRUE(z == 12 || z == 24) << i;
    EXPECT_GE(control->V_sensitivitySetting(), 0);
    EXPECT_LE(control->V_sensitivitySetting(), 5);
    EXPECT_GE(control->ModbusBaseUnitId(), 1);
    EXPECT_GE(control->RescanDelayMinutes(), 0);
    EXPECT_LT(control->RescanDelayMinutes(), 1440);
    EXPECT_GT(control->alarmedVoltageCheckLimit(), 0);
    control.reset();
  }
}

// quellmark.ini as an editor's "Unicode" save of an older installation's file leaves it: UTF-16 in
// either byte order, with or without its mark. The controller and the settings read every key of it
// (the web server's port 8080, Modbus on), and the writes of a session's end give back the same
// bytes. A file in no encoding the reader takes is said at the start (its default for every key,
// a refusal the window and api/v1/system name) and never written over. Before, nothing of a UTF-16
// file was read (the voltage scan fell back to hourly, Modbus off) and the end's write turned it into
// bytes that are no text followed by every default.
TEST_F(Fixture, AUtf16SettingsFileIsReadAndWrittenBackAsItWas) {
  Create();
  control.reset();
  // The file the program writes, with two values of the operator's.
  std::string text = qmtest::ReadFile(home / "quellmark.ini");
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"Port=80\r\n", "Port=8080\r\n"},
                                 {"[Modbus]\r\nEnabled=0", "[Modbus]\r\nEnabled=1"}}) {
    ASSERT_NE(text.find(from), std::string::npos) << text;
    text.replace(text.find(from), from.size(), to);
  }
  const auto utf16 = [&](bool aBig, bool aMark) { return qmtest::Utf16Bytes(text, aBig, aMark); };
  for (const bool big : {false, true}) {
    for (const bool mark : {true, false}) {
      SCOPED_TRACE(std::string(big ? "big" : "little") + " endian, " + (mark ? "with" : "without") + " its mark");
      const std::string bytes = utf16(big, mark);
      qmtest::WriteFile(home / "quellmark.ini", bytes);
      Create();
      EXPECT_EQ(control->HTTPPort(), 8080);
      EXPECT_TRUE(control->IsModbusEnabled());
      EXPECT_TRUE(control->Config().Refusals().empty());
      control->write_ini_file();
      control.reset();
      EXPECT_EQ(qmtest::ReadFile(home / "quellmark.ini"), bytes);
    }
  }
  // UTF-16 that ends in half a character: no setting can be trusted.
  const std::string cut = utf16(false, true).substr(0, utf16(false, true).size() - 1);
  qmtest::WriteFile(home / "quellmark.ini", cut);
  Create();
  EXPECT_FALSE(control->IsModbusEnabled());
  const std::vector<std::string> notices = EnglishLines(control->StartNotices());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "the settings file \"" + (home / "quellmark.ini").string() +
                            "\" cannot be read (it is in no encoding the program reads, or the file cannot be opened; "
                            "the log says why): every setting takes its default, and the program does not write over "
                            "the file");
  ASSERT_EQ(control->GetSimpleSystem(false)->refusedSettings.size(), 1u);
  EXPECT_NE(control->GetSimpleSystem(false)->refusedSettings[0].find("its UTF-16 text ends in half a character"),
            std::string::npos);
  control->write_ini_file();
  control.reset();
  EXPECT_EQ(qmtest::ReadFile(home / "quellmark.ini"), cut);
}
