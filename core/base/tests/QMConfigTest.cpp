#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/base/QMConfig.h"
#include "core/base/QMUtils.h"
#include "testsupport/TestSupport.h"

namespace {

struct LogCapture {
  std::vector<std::string> lines;
  TLogProc Proc() {
    return [this](std::string_view f, std::span<const plat::FormatArg> a) {
      lines.push_back(a.empty() ? std::string(f) : plat::FormatV(f, a));
    };
  }
};

std::filesystem::path WriteIni(const qmtest::ScopedHome& home, const std::string& text) {
  auto p = home / "quellmark.ini";
  qmtest::WriteFile(p, text);
  return p;
}

}  // namespace

TEST(Settings, EmptyFileGivesTheDefaults) {
  qmtest::ScopedHome home;
  WriteIni(home, "");
  TQMConfig cfg;
  EXPECT_EQ(cfg.LogLevel(), TQMLogConfig::llNotice);
  EXPECT_EQ(cfg.Theme(), "Slate Classico");
  EXPECT_FALSE(cfg.UseThemes());
  EXPECT_FALSE(UTF8);
  EXPECT_EQ(cfg.AppServer().QueueLimit(), 5000);
  EXPECT_EQ(cfg.AppServer().Port(), 3000);
  EXPECT_EQ(cfg.AppServer().Prefix(), "QM");
  EXPECT_FALSE(cfg.AppServer().Enabled());
  EXPECT_EQ(cfg.Timeouts().AtexDelay(), 120);
  EXPECT_EQ(cfg.Timeouts().Get(dcmcmd::RZD), 15000);
  EXPECT_EQ(cfg.Timeouts().Get(dcmcmd::GZH), 15000);
  EXPECT_EQ(cfg.Timeouts().Get(dcmcmd::RVD), 2000);
  EXPECT_EQ(cfg.Thermal().IntervalHours(), 12);
  EXPECT_DOUBLE_EQ(cfg.Thermal().Interval(), 0.5);
  EXPECT_DOUBLE_EQ(cfg.Thermal().GuardPeriod(), 60 * plat::OneMinute);
  EXPECT_FLOAT_EQ(cfg.Temperature().Hysteresis(), 0.7f);
  EXPECT_TRUE(cfg.Temperature().DisplayInC());
  EXPECT_DOUBLE_EQ(cfg.Discharge().MinPeriod(), 5 * plat::OneSecond);
  EXPECT_EQ(cfg.General().DaysDailyData(), 30);
  EXPECT_EQ(cfg.General().OhmicModFreq(), -1);
  EXPECT_EQ(cfg.General().LangaugeCode(), "en");
  EXPECT_EQ(cfg.AutoSet().AlarmPercent(), 25);
  EXPECT_EQ(cfg.AutoSet().TimerInterval(), 35);
  EXPECT_EQ(cfg.AutoSet().TimerSet().value, 0);
}

TEST(Settings, ValuesAreClampedAndOverridesLogged) {
  struct Case {
    std::string ini;
    std::function<void(TQMConfig&)> check;
  } cases[] = {
      {"[CentralServer]\r\nQueueLimit=0\r\n", [](TQMConfig& c) { EXPECT_EQ(c.AppServer().QueueLimit(), 5000); }},
      {"[CentralServer]\r\nQueueLimit=200000\r\n", [](TQMConfig& c) { EXPECT_EQ(c.AppServer().QueueLimit(), 5000); }},
      {"[CentralServer]\r\nQueueLimit=100000\r\n", [](TQMConfig& c) { EXPECT_EQ(c.AppServer().QueueLimit(), 100000); }},
      {"[CentralServer]\r\nPrefix=NOTSET\r\n[AppServer]\r\nPrefix=ABC\r\n",
       [](TQMConfig& c) { EXPECT_EQ(c.AppServer().Prefix(), "ABC"); }},
      {"[CentralServer]\r\nPrefix=NOTSET\r\n", [](TQMConfig& c) { EXPECT_EQ(c.AppServer().Prefix(), "QM"); }},
      {"[CentralServer]\r\nEnabled=2\r\n", [](TQMConfig& c) { EXPECT_TRUE(c.AppServer().Enabled()); }},
      {"[Thermal]\r\nInterval=0.4\r\n", [](TQMConfig& c) { EXPECT_EQ(c.Thermal().IntervalHours(), 12); }},
      {"[Thermal]\r\nInterval=24.4\r\n", [](TQMConfig& c) { EXPECT_EQ(c.Thermal().IntervalHours(), 24); }},
      {"[Thermal]\r\nInterval=abc\r\n", [](TQMConfig& c) { EXPECT_EQ(c.Thermal().IntervalHours(), 12); }},
      {"[Thermal]\r\nGuardPeriodMinutes=-30\r\n",
       [](TQMConfig& c) { EXPECT_DOUBLE_EQ(c.Thermal().GuardPeriod(), 30 * plat::OneMinute); }},
      {"[Timeouts]\r\nAtexDelay=30\r\n", [](TQMConfig& c) { EXPECT_EQ(c.Timeouts().AtexDelay(), 120); }},
      {"[Timeouts]\r\nRZD=9000\r\n", [](TQMConfig& c) {
         EXPECT_EQ(c.Timeouts().Get(dcmcmd::RZN), 9000);
         EXPECT_TRUE(c.Timeouts().RZDOverride());
       }},
      {"[Program settings]\r\nMinimum length of discharge (in Secs.)=-9\r\n",
       [](TQMConfig& c) { EXPECT_DOUBLE_EQ(c.Discharge().MinPeriod(), 9 * plat::OneSecond); }},
      {"[Program settings]\r\nDegrees for temperature alarm Hysteresis (x0.1, e.g. Enter 7 for 0.7 degrees)=-15\r\n",
       [](TQMConfig& c) { EXPECT_FLOAT_EQ(c.Temperature().Hysteresis(), 1.5f); }},
      {"[Program settings]\r\nLanguage=259\r\n", [](TQMConfig& c) { EXPECT_EQ(c.General().LangaugeCode(), "zh"); }},
      {"[Program settings]\r\nLogLevel=verbose\r\nUTF8=1\r\n", [](TQMConfig& c) {
         EXPECT_EQ(c.LogLevel(), TQMLogConfig::llVerbose);
         EXPECT_TRUE(UTF8);
       }},
  };
  for (auto& c : cases) {
    qmtest::ScopedHome home;
    WriteIni(home, c.ini);
    TQMConfig cfg;
    SCOPED_TRACE(c.ini);
    c.check(cfg);
  }
  UTF8 = false;
}

// A key with a range never takes a value outside it: the line names the key, the value and the
// range, the default (or the nearer end, where the key clamps) is used, and a key the program
// writes is written back with the value used. Values inside the range are taken silently.
TEST(Settings, ValuesOutsideTheirRangeAreLoggedAndReplaced) {
  using Get = int (*)(TQMConfig&);
  const Get sua = [](TQMConfig& c) { return c.Timeouts().SUA(); };
  const Get rzd = [](TQMConfig& c) { return c.Timeouts().RZD(); };
  const Get port = [](TQMConfig& c) { return c.AppServer().Port(); };
  const Get queue = [](TQMConfig& c) { return c.AppServer().QueueLimit(); };
  const Get days = [](TQMConfig& c) { return c.General().DaysDailyData(); };
  struct Case {
    const char* section;
    const char* key;
    const char* value;
    Get get;
    int used;
    const char* why;  // as logged after "is"; empty: taken without a line
    bool written;     // the program writes the key back
  } cases[] = {
      {"Timeouts", "Default", "-1", [](TQMConfig& c) { return c.Timeouts().Default(); }, 2000,
       "outside 1 to 60000", false},
      {"Timeouts", "SUA", "0", sua, 2000, "outside 1 to 60000", false},
      {"Timeouts", "SUA", "abc", sua, 2000, "not a number", false},
      {"Timeouts", "SUA", "50", sua, 50, "", false},
      {"Timeouts", "ILA", "60001", [](TQMConfig& c) { return c.Timeouts().ILA(); }, 500, "outside 1 to 60000",
       false},
      {"Timeouts", "RZD", "0", rzd, -1, "outside -1 or 1 to 120000", false},
      {"Timeouts", "RZD", "-1", rzd, -1, "", false},
      {"Timeouts", "RZD", "120000", rzd, 120000, "", false},
      {"Timeouts", "AtexDelay", "30", [](TQMConfig& c) { return c.Timeouts().AtexDelay(); }, 120,
       "below 120", false},
      {"CentralServer", "Port", "0", port, 3000, "outside 1 to 65535", true},
      {"CentralServer", "Port", "65536", port, 3000, "outside 1 to 65535", true},
      {"CentralServer", "Port", "65535", port, 65535, "", true},
      {"CentralServer", "QueueLimit", "0", queue, 5000, "outside 1 to 100000", false},
      {"CentralServer", "QueueLimit", "100001", queue, 5000, "outside 1 to 100000", false},
      {"Thermal", "Interval", "0.4", [](TQMConfig& c) { return c.Thermal().IntervalHours(); }, 12,
       "outside 1 to 24", true},
      {"Thermal", "Interval", "half a day", [](TQMConfig& c) { return c.Thermal().IntervalHours(); }, 12,
       "not a number", true},
      {"Thermal", "Interval", "24.4", [](TQMConfig& c) { return c.Thermal().IntervalHours(); }, 24, "", true},
      {"Program settings", "Days of daily data to keep", "-2", days, 30, "below -1", true},
      {"Program settings", "Days of daily data to keep", "-1", days, -1, "", true},
  };
  for (const auto& c : cases) {
    const std::string line = std::string(c.key) + "=" + c.value;
    SCOPED_TRACE(line);
    qmtest::ScopedHome home;
    const auto ini = WriteIni(home, "[" + std::string(c.section) + "]\r\n" + line + "\r\n");
    LogCapture log;
    TQMConfig cfg(log.Proc());
    EXPECT_EQ(c.get(cfg), c.used);
    const std::string refused = plat::Format("Error: INI file: [%s] %s is %s; %d is used", std::string(c.section),
                                             line, std::string(c.why), c.used);
    const bool logged = std::find(log.lines.begin(), log.lines.end(), refused) != log.lines.end();
    EXPECT_EQ(logged, *c.why != 0) << refused;
    if (!c.written) continue;
    cfg.Write();
    const std::string text = qmtest::ReadFile(ini);
    EXPECT_NE(text.find(std::string(c.key) + "=" + std::to_string(c.used) + "\r\n"), std::string::npos) << text;
  }
}

// Every setting of the sections that decides whether or when an alarm is raised passes its range
// of the one table: below it, above it and no number at all, the line names the key, the text and
// the range, and the value used is the default, the nearer end (where the key clamps) or the
// magnitude (where a negative number has always been read so). "Resistance sensitivity"=-1 used to
// be taken: no ohmic reading was classified, at once or as an average, and nothing said so.
TEST(Settings, AlarmDecidingSettingsPassTheirRangeWithALine) {
  using Get = double (*)(TQMConfig&);
  const Get discharge = [](TQMConfig& c) { return std::round(c.Discharge().MinPeriod() * plat::SecsPerDay); };
  const Get hysteresis = [](TQMConfig& c) { return std::round(c.Temperature().Hysteresis() * 10.0); };
  const Get ripple = [](TQMConfig& c) { return c.General().RippleHysteresis(); };
  const Get averaging = [](TQMConfig& c) { return double(c.General().OhmicAveraging()); };
  const Get interval = [](TQMConfig& c) { return double(c.Thermal().IntervalHours()); };
  const Get guard = [](TQMConfig& c) { return std::round(c.Thermal().GuardPeriod() * plat::MinsPerDay); };
  const Get alarmPercent = [](TQMConfig& c) { return double(c.AutoSet().AlarmPercent()); };
  const Get timerPercent = [](TQMConfig& c) { return double(c.AutoSet().TimerPercent()); };
  const std::string kPS = "Program settings";
  const std::string kDischarge = "Minimum length of discharge (in Secs.)";
  const std::string kHysteresis = "Degrees for temperature alarm Hysteresis (x0.1, e.g. Enter 7 for 0.7 degrees)";
  const std::string kRipple = "Ripple hysteresis(V)";
  const std::string kZ = "Resistance sensitivity";
  struct Case {
    std::string section, key, value;
    Get get;
    double used;
    std::string why;  // after "is"; empty: taken without a line
  } cases[] = {
      {kPS, kDischarge, "-9", discharge, 9, "outside 0 to 3600"},
      {kPS, kDischarge, "3601", discharge, 5, "outside 0 to 3600"},
      {kPS, kDischarge, "5 s", discharge, 5, "not a number"},
      {kPS, kDischarge, "3600", discharge, 3600, ""},
      {kPS, kHysteresis, "-15", hysteresis, 15, "outside 0 to 100"},
      {kPS, kHysteresis, "101", hysteresis, 7, "outside 0 to 100"},
      {kPS, kHysteresis, "0.7", hysteresis, 7, "not a number"},
      {kPS, kHysteresis, "0", hysteresis, 0, ""},
      {kPS, kRipple, "-0.5", ripple, 0, "outside 0 to 10"},
      {kPS, kRipple, "10.5", ripple, 0, "outside 0 to 10"},
      {kPS, kRipple, "inf", ripple, 0, "not a number"},
      {kPS, kRipple, "0.25", ripple, 0.25, ""},
      {kPS, kZ, "-1", averaging, 0, "outside 0 to 366"},
      {kPS, kZ, "367", averaging, 366, "outside 0 to 366"},
      {kPS, kZ, "three", averaging, 0, "not a number"},
      {kPS, kZ, "3", averaging, 3, ""},
      {"Thermal", "Interval", "-3", interval, 12, "outside 1 to 24"},
      {"Thermal", "Interval", "25", interval, 12, "outside 1 to 24"},
      {"Thermal", "GuardPeriodMinutes", "-30", guard, 30, "outside 0 to 1440"},
      {"Thermal", "GuardPeriodMinutes", "1441", guard, 60, "outside 0 to 1440"},
      {"Thermal", "GuardPeriodMinutes", "1h", guard, 60, "not a number"},
      {"Autoset", "AlarmPercent", "-1", alarmPercent, 25, "outside 0 to 100"},
      {"Autoset", "AlarmPercent", "101", alarmPercent, 25, "outside 0 to 100"},
      {"Autoset", "AlarmPercent", "x9", alarmPercent, 25, "not a number"},
      {"Autoset", "TimerPercent", "5000", timerPercent, 25, "outside 0 to 100"},
      {"Autoset", "TimerPercent", "100", timerPercent, 100, ""},
  };
  for (const auto& c : cases) {
    const std::string line = c.key + "=" + c.value;
    SCOPED_TRACE(line);
    qmtest::ScopedHome home;
    WriteIni(home, "[" + c.section + "]\r\n" + line + "\r\n");
    LogCapture log;
    TQMConfig cfg(log.Proc());
    EXPECT_EQ(c.get(cfg), c.used);
    const std::string refused = plat::Format("Error: INI file: [%s] %s is %s; %s is used", c.section, line, c.why,
                                             plat::Format("%.10g", c.used));
    const bool logged = std::find(log.lines.begin(), log.lines.end(), refused) != log.lines.end();
    EXPECT_EQ(logged, !c.why.empty()) << refused;
  }
}

TEST(Settings, OhmicModeAndTimeoutOverridesAreLoggedOnce) {
  struct Case {
    const char* mode;
    int freq;
    const char* line;
  } cases[] = {{"Cb", 32, "INI File: Ohmic mode override detected: Cb"},
               {"Z", -1, "Error: INI File: Invalid ohmic mode specified: Z"},
               {"CA", 31, "INI File: Ohmic mode override detected: CA"}};
  for (const auto& c : cases) {
    qmtest::ScopedHome home;
    WriteIni(home, std::string("[Program settings]\r\nOhmic mode=") + c.mode +
                       "\r\n[Timeouts]\r\nILA=700\r\nRZD=1\r\n");
    LogCapture log;
    TQMConfig cfg(log.Proc());
    EXPECT_EQ(cfg.General().OhmicModFreq(), c.freq);
    ASSERT_EQ(log.lines.size(), 3u);
    EXPECT_EQ(log.lines[0], c.line);
    EXPECT_EQ(log.lines[1], "INI file ILA timeout: 700ms");
    EXPECT_EQ(log.lines[2], "INI file RZD timeout: 1ms");
    cfg.Read();  // a second read logs nothing
    EXPECT_EQ(log.lines.size(), 3u);
  }
  EXPECT_EQ(TQMGeneralConfig::ParseOhmicMode("CCC"), -1);
  EXPECT_EQ(TQMGeneralConfig::ParseOhmicMode("c0"), 30);
  EXPECT_EQ(TQMGeneralConfig::ParseOhmicMode("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"), -1);
  EXPECT_EQ(TQMGeneralConfig::ParseOhmicMode(""), -1);
}

TEST(Settings, MissingFileIsWrittenWithEveryDefaultAndReadsBackIdentically) {
  qmtest::ScopedHome home;
  TQMConfig cfg;
  cfg.Write();
  const std::string first = qmtest::ReadFile(home / "quellmark.ini");
  EXPECT_EQ(first,
            "[CentralServer]\r\n"
            "Host=\r\n"
            "Port=3000\r\n"
            "Enabled=0\r\n"
            "Prefix=QM\r\n"
            "RemoteControl=0\r\n"
            "[Modbus]\r\n"
            "WriteEnabled=0\r\n"
            "[Program settings]\r\n"
            "Minimum length of discharge (in Secs.)=5\r\n"
            "Degrees for temperature alarm Hysteresis (x0.1, e.g. Enter 7 for 0.7 degrees)=7\r\n"
            "Display Temperature in C=1\r\n"
            "Ripple hysteresis(V)=0.000\r\n"
            "Days of daily data to keep=30\r\n"
            "[Thermal]\r\n"
            "Interval=12\r\n");
  TQMConfig again;
  again.Write();
  EXPECT_EQ(qmtest::ReadFile(home / "quellmark.ini"), first);
}

TEST(Settings, WrittenValuesRoundAsTheKeysSay) {
  qmtest::ScopedHome home;
  TQMConfig cfg;
  cfg.Discharge().SetMinPeriod(7.6 * plat::OneSecond);
  cfg.Temperature().SetHysteresis(1.25f);
  cfg.General().SetRippleHysteresis(0.0125);
  cfg.AppServer().SetHost("central.example");
  cfg.AppServer().SetEnabled(true);
  cfg.Write();
  QM_REQUIRE_TOOL("/usr/bin/python3");
  auto r = qmtest::Run(
      "/usr/bin/python3 -c \"import configparser,sys; c=configparser.ConfigParser(interpolation=None); "
      "c.optionxform=str; c.read(sys.argv[1]); p=c['Program settings']; "
      "print(p['Minimum length of discharge (in Secs.)'], "
      "p['Degrees for temperature alarm Hysteresis (x0.1, e.g. Enter 7 for 0.7 degrees)'], "
      "p['Ripple hysteresis(V)'], c['CentralServer']['Host'], c['CentralServer']['Enabled'])\" " +
      qmtest::ShellQuote((home / "quellmark.ini").string()));
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "8 12 0.013 central.example 1\n");
}

TEST(Settings, AFailedWriteRaises) {
  qmtest::ScopedHome home;
  std::filesystem::create_directory(home / "quellmark.ini");
  TQMConfig cfg;
  EXPECT_THROW(cfg.Write(), plat::EIniFileException);
}

TEST(Settings, TimerTargetParsingMatchingAndWriting) {
  struct Case {
    const char* text;
    int battery, string;
    bool matches;
  } cases[] = {
      {"1,2;3", 1, 2, true}, {"1,2;3", 1, 3, false}, {"1,2;3", 3, 9, true},
      {"*", 7, 7, true},     {"*,2", 5, 2, true},    {"*,2", 5, 3, false},
      {"1 2", 2, 1, true},   {"\"1,2\";4", 1, 2, true}, {"1,2,3", 1, 2, false},
      {"01", 1, 1, false},   {"", 1, 1, false},
  };
  for (const auto& c : cases) {
    TTimerTarget t;
    t.SetText(c.text);
    EXPECT_EQ(t.Matches(c.battery, c.string), c.matches) << c.text << " " << c.battery << "," << c.string;
  }
  qmtest::ScopedHome home;
  TQMConfig cfg;
  auto& target = cfg.AutoSet().TimerTarget();
  target.AddString(1, 2);
  target.AddString(1, 2);  // already covered
  target.AddString(3, 1);
  EXPECT_EQ(target.Text(), "1,2;3,1");
  EXPECT_NE(qmtest::ReadFile(home / "quellmark.ini").find("TimerTarget=1,2;3,1"), std::string::npos);
  target.AddSystem();
  EXPECT_EQ(target.Text(), "*,*");
  target.Clear();
  EXPECT_EQ(target.Text(), "");
}

TEST(Settings, AutosetSettersWriteAtOnce) {
  qmtest::ScopedHome home;
  TQMConfig cfg;
  cfg.AutoSet().SetTimerPercent(40);
  cfg.AutoSet().SetTimerLastRun(plat::EncodeDateTime(2026, 3, 4, 5, 6, 7, 0));
  cfg.AutoSet().SetTimerSet(TDateTime(0));
  std::string ini = qmtest::ReadFile(home / "quellmark.ini");
  EXPECT_NE(ini.find("TimerPercent=40\r\n"), std::string::npos);
  EXPECT_NE(ini.find("TimerLastRun=2026-03-04 05:06:07\r\n"), std::string::npos);
  EXPECT_NE(ini.find("TimerSet=\r\n"), std::string::npos);
  TQMConfig reread;
  EXPECT_EQ(plat::FormatDateTime("yyyy-mm-dd hh:nn:ss", reread.AutoSet().TimerLastRun()),
            "2026-03-04 05:06:07");
  // A date-time of another form reads as empty.
  WriteIni(home, "[Autoset]\r\nTimerSet=04/03/2026\r\n");
  TQMConfig bad;
  EXPECT_EQ(bad.AutoSet().TimerSet().value, 0);
}

TEST(Settings, DisplayUnitFollowsTheKey) {
  qmtest::ScopedHome home;
  WriteIni(home, "[Program settings]\r\nDisplay Temperature in C=0\r\n");
  TQMConfig cfg;
  EXPECT_FALSE(DisplayInCelsius);
  EXPECT_EQ(cfg.Temperature().Units(), 'F');
  EXPECT_DOUBLE_EQ(cfg.Temperature().Localize(100), 212);
  cfg.Temperature().SetDisplayInC(true);
  EXPECT_TRUE(DisplayInCelsius);
}
