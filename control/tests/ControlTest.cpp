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
#include "core/model/TProbe_type.h"
#include "core/model/uQMSystem.h"
#include "lib/json/Json.h"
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

// Keys read at construction and what the next write gives back. A value the key does not take is
// refused (the controller keeps its present value meanwhile, and the start says the refusal and
// builds nothing), and the rewrite keeps the operator's text: it is never replaced by a value the
// operator did not choose. Before, "Voltage sensitivity"=9 was written back as 5, "Voltage"=257
// taken as 1 hour, "Audible alarm=yes" read as off, and each said only in the log or not at all.
struct IniCase {
  const char* name;
  const char* ini;
  std::function<bool(const TQMControl&)> check;
  const char* refusal;  // the line of the one refusal, or empty
  const char* section;  // the key written back
  const char* key;
  const char* written;  // "<missing>" when the write removes it
};

void PrintTo(const IniCase& c, std::ostream* os) { *os << c.name; }

class IniKeys : public Fixture, public ::testing::WithParamInterface<IniCase> {};

TEST_P(IniKeys, AreReadCheckedAndWrittenBack) {
  QM_REQUIRE_TOOL("crudini");
  const IniCase& c = GetParam();
  WriteIni(c.ini);
  Create();
  EXPECT_TRUE(c.check(*control)) << c.name;
  const std::vector<TSettingRefusal> refused = control->Config().Refusals();
  if (*c.refusal) {
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].Line, c.refusal);
    EXPECT_EQ(refused[0].File, home / "quellmark.ini");
  } else {
    EXPECT_TRUE(refused.empty()) << refused.front().Line;
  }
  control->write_ini_file();
  EXPECT_EQ(Ini(c.section, c.key), c.written) << c.name;
}

const IniCase kIniCases[] = {
    {"VoltageUnsupported", "[Scan frequency settings]\r\nVoltage=2\r\n",
     [](const TQMControl& q) { return q.VScanInterval() == 1; },
     "[Scan frequency settings] Voltage=2 is not one of 0, 1 or 6.", "Scan frequency settings", "Voltage", "2"},
    {"VoltageSix", "[Scan frequency settings]\r\nVoltage=6\r\n",
     [](const TQMControl& q) { return q.VScanInterval() == 6; }, "", "Scan frequency settings", "Voltage", "6"},
    {"VoltageLowByteIsNotTheHour", "[Scan frequency settings]\r\nVoltage=257\r\n",
     [](const TQMControl& q) { return q.VScanInterval() == 1; },
     "[Scan frequency settings] Voltage=257 is not one of 0, 1 or 6.", "Scan frequency settings", "Voltage", "257"},
    {"ResistanceOutOfRange", "[Scan frequency settings]\r\nResistance=13\r\n",
     [](const TQMControl& q) { return q.ZScanInterval() == 24; },
     "[Scan frequency settings] Resistance=13 is not 12 or 24.", "Scan frequency settings", "Resistance", "13"},
    {"ResistanceTwelve", "[Scan frequency settings]\r\nResistance=12.0\r\n",
     [](const TQMControl& q) { return q.ZScanInterval() == 12; }, "", "Scan frequency settings", "Resistance", "12"},
    {"SensitivityAbove", "[Program settings]\r\nVoltage sensitivity=9\r\n",
     [](const TQMControl& q) { return q.V_sensitivitySetting() == 5; },
     "[Program settings] Voltage sensitivity=9 is out of range: it cannot be higher than 5.", "Program settings",
     "Voltage sensitivity", "9"},
    {"SensitivityBelow", "[Program settings]\r\nVoltage sensitivity=-3\r\n",
     [](const TQMControl& q) { return q.V_sensitivitySetting() == 5; },
     "[Program settings] Voltage sensitivity=-3 is out of range: it cannot be less than 0.", "Program settings",
     "Voltage sensitivity", "-3"},
    {"SensitivityNoNumber", "[Program settings]\r\nVoltage sensitivity=high\r\n",
     [](const TQMControl& q) { return q.V_sensitivitySetting() == 5; },
     "[Program settings] Voltage sensitivity=high is not a number.", "Program settings", "Voltage sensitivity",
     "high"},
    {"TimeLimitHeldPlusOne", "[Program settings]\r\nTime limit to check on voltage alarmed cells (in Mins.)=60\r\n",
     [](const TQMControl& q) { return std::abs(q.alarmedVoltageCheckLimit() - 61 * plat::OneMinute) < 1e-9; }, "",
     "Program settings", "Time limit to check on voltage alarmed cells (in Mins.)", "60"},
    {"CheckIntervalNegative", "[Program settings]\r\nInterval to check on voltage alarmed cells (in Mins.)=-7\r\n",
     [](const TQMControl& q) { return std::abs(q.alarmedVoltageCheckInterval() - 10 * plat::OneMinute) < 1e-9; },
     "[Program settings] Interval to check on voltage alarmed cells (in Mins.)=-7 is out of range: it cannot be less "
     "than 0.",
     "Program settings", "Interval to check on voltage alarmed cells (in Mins.)", "-7"},
    {"CheckIntervalBeyondADay", "[Program settings]\r\nInterval to check on voltage alarmed cells (in Mins.)=1441\r\n",
     [](const TQMControl& q) { return std::abs(q.alarmedVoltageCheckInterval() - 10 * plat::OneMinute) < 1e-9; },
     "[Program settings] Interval to check on voltage alarmed cells (in Mins.)=1441 is out of range: it cannot be "
     "higher than 1440.",
     "Program settings", "Interval to check on voltage alarmed cells (in Mins.)", "1441"},
    {"TimeLimitNoNumber", "[Program settings]\r\nTime limit to check on voltage alarmed cells (in Mins.)=an hour\r\n",
     [](const TQMControl& q) { return std::abs(q.alarmedVoltageCheckLimit() - 61 * plat::OneMinute) < 1e-9; },
     "[Program settings] Time limit to check on voltage alarmed cells (in Mins.)=an hour is not a number.",
     "Program settings", "Time limit to check on voltage alarmed cells (in Mins.)", "an hour"},
    {"TimeLimitBeyondADay", "[Program settings]\r\nTime limit to check on voltage alarmed cells (in Mins.)=-2000\r\n",
     [](const TQMControl& q) { return std::abs(q.alarmedVoltageCheckLimit() - 61 * plat::OneMinute) < 1e-9; },
     "[Program settings] Time limit to check on voltage alarmed cells (in Mins.)=-2000 is out of range: it cannot be "
     "less than 0.",
     "Program settings", "Time limit to check on voltage alarmed cells (in Mins.)", "-2000"},
    {"TemperaturesAveragedNegative", "[Program settings]\r\nNumber of temperatures to average=-4\r\n",
     [](const TQMControl& q) { return q.numberOfTemperaturesToAverage() == 10 && TemperaturesToAverage == 10; },
     "[Program settings] Number of temperatures to average=-4 is out of range: it cannot be less than 0.",
     "Program settings", "Number of temperatures to average", "-4"},
    {"TemperaturesAveragedNoNumber", "[Program settings]\r\nNumber of temperatures to average=ten\r\n",
     [](const TQMControl& q) { return q.numberOfTemperaturesToAverage() == 10; },
     "[Program settings] Number of temperatures to average=ten is not a number.", "Program settings",
     "Number of temperatures to average", "ten"},
    {"TemperaturesAveragedAbove", "[Program settings]\r\nNumber of temperatures to average=101\r\n",
     [](const TQMControl& q) { return q.numberOfTemperaturesToAverage() == 10 && TemperaturesToAverage == 10; },
     "[Program settings] Number of temperatures to average=101 is out of range: it cannot be higher than 100.",
     "Program settings", "Number of temperatures to average", "101"},
    {"TemperaturesAveragedTaken", "[Program settings]\r\nNumber of temperatures to average=100\r\n",
     [](const TQMControl& q) { return q.numberOfTemperaturesToAverage() == 100 && TemperaturesToAverage == 100; }, "",
     "Program settings", "Number of temperatures to average", "100"},
    {"FullDuplex", "[Program settings]\r\nRS485Compat=1\r\n",
     [](const TQMControl& q) { return q.RS485Mode() == rsFullDuplex; }, "", "Program settings", "RS485Compat", "1"},
    {"HalfDuplexDeletesKey", "[Program settings]\r\nRS485Compat=0\r\n",
     [](const TQMControl& q) { return q.RS485Mode() == rsHalfDuplex; }, "", "Program settings", "RS485Compat",
     "<missing>"},
    {"DuplexUnknown", "[Program settings]\r\nRS485Compat=2\r\n",
     [](const TQMControl& q) { return q.RS485Mode() == rsHalfDuplex; },
     "[Program settings] RS485Compat=2 is out of range: it cannot be higher than 1.", "Program settings",
     "RS485Compat", "2"},
    {"SequentialNeverAdded", "[Program settings]\r\nAudible alarm=1\r\n",
     [](const TQMControl& q) { return q.ScanStyle() == ssNonSequential && q.audibleAlarm(); }, "", "Program settings",
     "SequentialOhmic", "<missing>"},
    {"SequentialMinusOne", "[Program settings]\r\nSequentialOhmic=-1\r\n",
     [](const TQMControl& q) { return q.ScanStyle() == ssSequential; }, "", "Program settings", "SequentialOhmic",
     "-1"},
    // The alarm's sounder, the web server's password and the automatic start in any usual spelling.
    {"AudibleAlarmYes", "[Program settings]\r\nAudible alarm= Yes\r\n",
     [](const TQMControl& q) { return q.audibleAlarm(); }, "", "Program settings", "Audible alarm", "1"},
    {"AuthorizationTrue", "[HTTP]\r\nAuthorization needed=true\r\n",
     [](const TQMControl& q) { return q.IsHTTPAuthorizationRequired(); }, "", "HTTP", "Authorization needed", "1"},
    {"AutoStartOff", "[Program settings]\r\nAuto start=off\r\n", [](const TQMControl& q) { return !q.auto_start(); },
     "", "Program settings", "Auto start", "0"},
    {"AudibleAlarmUnknown", "[Program settings]\r\nAudible alarm=loud\r\n",
     [](const TQMControl& q) { return !q.audibleAlarm(); },
     "[Program settings] Audible alarm=loud is not a switch: it takes 1 or 0, yes or no, true or false, on or off.",
     "Program settings", "Audible alarm", "loud"},
    {"UnitIdBelowOne", "[Modbus]\r\nSystem Unit ID=0\r\nEnabled=1\r\n",
     [](const TQMControl& q) { return q.ModbusBaseUnitId() == 1 && q.IsModbusEnabled(); },
     "[Modbus] System Unit ID=0 is out of range: it cannot be less than 1.", "Modbus", "System Unit ID", "0"},
    {"UnitIdBeyondAByte", "[Modbus]\r\nSystem Unit ID=300\r\n",
     [](const TQMControl& q) { return q.ModbusBaseUnitId() == 1; },
     "[Modbus] System Unit ID=300 is out of range: it cannot be higher than 255.", "Modbus", "System Unit ID", "300"},
    {"HttpPortNegative", "[HTTP]\r\nPort=-1\r\n", [](const TQMControl& q) { return q.HTTPPort() == 80; },
     "[HTTP] Port=-1 is out of range: it cannot be less than 1.", "HTTP", "Port", "-1"},
    {"HttpPortNoNumber", "[HTTP]\r\nPort=eighty\r\n", [](const TQMControl& q) { return q.HTTPPort() == 80; },
     "[HTTP] Port=eighty is not a number.", "HTTP", "Port", "eighty"},
    {"RefreshPeriodZero", "[HTTP]\r\nSystem page refresh period=0\r\n",
     [](const TQMControl& q) { return q.HTTPSystemRefreshPeriod() == 10; },
     "[HTTP] System page refresh period=0 is out of range: it cannot be less than 1.", "HTTP",
     "System page refresh period", "0"},
    {"DischargeFileCountNegative", "[HTTP]\r\nMaximum discharge file count=-5\r\n",
     [](const TQMControl& q) { return q.HTTPMaxDischargeFileCount() == 50; },
     "[HTTP] Maximum discharge file count=-5 is out of range: it cannot be less than 0.", "HTTP",
     "Maximum discharge file count", "-5"},
    // The "Timeouts" keys are never written: the file keeps the engineer's text.
    {"TimeoutsRefusedAndTheFileLeftAlone", "[Timeouts]\r\nSUA=0\r\n",
     [](const TQMControl& q) { return q.Config().Timeouts().SUA() == 2000 && q.Config().Timeouts().Default() == 2000; },
     "[Timeouts] SUA=0 is out of range: it cannot be less than 1.", "Timeouts", "SUA", "0"},
    {"RescanMinutes", "[Program settings]\r\nMinutes into day for scan=90\r\n",
     [](const TQMControl& q) { return q.RescanDelayMinutes() == 90; }, "", "Program settings",
     "Minutes into day for scan", "90"},
    {"RescanMinutesBeyondADay", "[Program settings]\r\nMinutes into day for scan=1500\r\n",
     [](const TQMControl& q) { return q.RescanDelayMinutes() == 0; },
     "[Program settings] Minutes into day for scan=1500 is out of range: it cannot be higher than 1439.",
     "Program settings", "Minutes into day for scan", "1500"},
    {"HttpKeys", "[HTTP]\r\nPort=8080\r\nEnabled=1\r\nAuthorization needed=1\r\n",
     [](const TQMControl& q) { return q.HTTPPort() == 8080 && q.IsHTTPEnabled() && q.IsHTTPAuthorizationRequired(); },
     "", "HTTP", "Port", "8080"},
};

// What a start refuses: the settings file's refusals, then the per-string settings' for the strings
// of the loaded grid (two batteries, the first of two strings), each naming its file.
TEST_F(Fixture, TheStartsRefusalsNameBothSettingsFiles) {
  WriteGrid(systest::TwoBatteries());
  WriteIni("[Program settings]\r\nAudible alarm=loud\r\n");
  qmtest::WriteFile(home / "batconfig.xcfg", R"(<system>
  <battery number="1"><string number="2"><thermal enabled="on"><limits temperature="45"/></thermal></string></battery>
  <battery number="2"><string number="1" rechargeLimit="12"/><string number="2" rechargeLimit="12"/></battery>
</system>)");
  Create();
  control->Grid().LoadFromFile(control->full_config_filename(), false);
  std::vector<std::pair<std::string, std::string>> refused;
  for (const TSettingRefusal& r : control->RefusedSettings()) refused.emplace_back(r.File.filename().string(), r.Line);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"quellmark.ini",
       "[Program settings] Audible alarm=loud is not a switch: it takes 1 or 0, yes or no, true or false, on or off."},
      {"batconfig.xcfg", "thermal of battery 1 string 2 in the per-string settings is switched on without both limits "
                         "(thermal.limits.voltage not set, thermal.limits.temperature 45): it would detect no "
                         "thermal runaway."},
      {"batconfig.xcfg", "battery 2 string 2 is not in the configuration: its settings apply to no string."},
  };
  EXPECT_EQ(refused, expected);
  // Mended, nothing is refused.
  qmtest::WriteFile(home / "batconfig.xcfg", R"(<system><battery number="2"><string number="1"/></battery></system>)");
  WriteIni("[Program settings]\r\nAudible alarm=on\r\n");
  control.reset();
  Create();
  control->Grid().LoadFromFile(control->full_config_filename(), false);
  EXPECT_TRUE(control->RefusedSettings().empty());
}

TEST_F(Fixture, AQueueLimitOverrideIsLogged) {
  WriteIni("[CentralServer]\r\nQueueLimit=100000\r\n");
  Create();
  EXPECT_NE(LogText().find("User override queue limit: 100000"), std::string::npos) << LogText();
}

INSTANTIATE_TEST_SUITE_P(Controller, IniKeys, ::testing::ValuesIn(kIniCases),
                         [](const ::testing::TestParamInfo<IniCase>& i) { return std::string(i.param.name); });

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
