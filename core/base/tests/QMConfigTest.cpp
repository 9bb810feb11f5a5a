#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>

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

TEST(Settings, ValuesWithinWhatTheKeysTakeAreTaken) {
  struct Case {
    std::string ini;
    std::function<void(TQMConfig&)> check;
  } cases[] = {
      {"[CentralServer]\r\nQueueLimit=100000\r\n", [](TQMConfig& c) { EXPECT_EQ(c.AppServer().QueueLimit(), 100000); }},
      {"[CentralServer]\r\nPrefix=NOTSET\r\n[AppServer]\r\nPrefix=ABC\r\n",
       [](TQMConfig& c) { EXPECT_EQ(c.AppServer().Prefix(), "ABC"); }},
      {"[CentralServer]\r\nPrefix=NOTSET\r\n", [](TQMConfig& c) { EXPECT_EQ(c.AppServer().Prefix(), "QM"); }},
      {"[Thermal]\r\nInterval=24\r\n", [](TQMConfig& c) { EXPECT_EQ(c.Thermal().IntervalHours(), 24); }},
      // A whole number in any decimal form.
      {"[Thermal]\r\nInterval=6.0\r\n", [](TQMConfig& c) { EXPECT_EQ(c.Thermal().IntervalHours(), 6); }},
      {"[Thermal]\r\nGuardPeriodMinutes=1e3\r\n",
       [](TQMConfig& c) { EXPECT_DOUBLE_EQ(c.Thermal().GuardPeriod(), 1000 * plat::OneMinute); }},
      {"[Timeouts]\r\nRZD=9000\r\n", [](TQMConfig& c) {
         EXPECT_EQ(c.Timeouts().Get(dcmcmd::RZN), 9000);
         EXPECT_TRUE(c.Timeouts().RZDOverride());
       }},
      {"[Timeouts]\r\nAtexDelay=120\r\n", [](TQMConfig& c) { EXPECT_EQ(c.Timeouts().AtexDelay(), 120); }},
      {"[Program settings]\r\nLanguage=3\r\n", [](TQMConfig& c) { EXPECT_EQ(c.General().LangaugeCode(), "zh"); }},
      {"[Program settings]\r\nLogLevel= Verbose \r\nUTF8=yes\r\n", [](TQMConfig& c) {
         EXPECT_EQ(c.LogLevel(), TQMLogConfig::llVerbose);
         EXPECT_TRUE(UTF8);
       }},
      {"[Autoset]\r\nTimerTarget=1,2;\"3\";*,4\r\nTimerInterval=7\r\n", [](TQMConfig& c) {
         EXPECT_TRUE(c.AutoSet().TimerTarget().Matches(3, 9));
         EXPECT_EQ(c.AutoSet().TimerInterval(), 7);
       }},
  };
  for (auto& c : cases) {
    qmtest::ScopedHome home;
    WriteIni(home, c.ini);
    TQMConfig cfg;
    SCOPED_TRACE(c.ini);
    c.check(cfg);
    EXPECT_TRUE(cfg.Refusals().empty()) << cfg.Refusals().front().Line;
  }
  UTF8 = false;
}

// A switch is taken in any usual spelling, blanks around it and the letter case aside; any other
// text is refused, and the default stays. "Enabled=yes" or "RemoteControl=true" used to read as off
// (the default), and "Enabled=2" as on.
TEST(Settings, SwitchesTakeEveryUsualSpellingAndRefuseTheRest) {
  const std::pair<const char*, std::optional<bool>> spellings[] = {
      {"1", true},     {"yes", true},    {"TRUE", true},   {" On ", true},   {"true ", true},
      {"0", false},    {"No", false},    {"false", false}, {"OFF", false},   {"\tno", false},
      {"2", {}},       {"-1", {}},       {"y", {}},        {"enabled", {}},  {"1.0", {}},
  };
  struct Key {
    const char* section;
    const char* key;
    bool fallback;
    bool (*get)(TQMConfig&);
  } keys[] = {
      {"CentralServer", "Enabled", false, [](TQMConfig& c) { return c.AppServer().Enabled(); }},
      {"CentralServer", "RemoteControl", false, [](TQMConfig& c) { return c.AppServer().RemoteControl(); }},
      {"Modbus", "WriteEnabled", false, [](TQMConfig& c) { return c.Modbus().WriteEnabled(); }},
      {"Program settings", "Display Temperature in C", true, [](TQMConfig& c) { return c.Temperature().DisplayInC(); }},
      {"Program settings", "Reverse current", false, [](TQMConfig& c) { return c.General().ReverseCurrent(); }},
      {"Program settings", "DischargeTimer", false, [](TQMConfig& c) { return c.Discharge().ShowTimer(); }},
      {"Program settings", "UseThemes", false, [](TQMConfig& c) { return c.UseThemes(); }},
  };
  for (const Key& k : keys) {
    for (const auto& [text, meant] : spellings) {
      const std::string line = std::string(k.key) + "=" + text;
      SCOPED_TRACE(std::string(k.section) + ": " + line);
      qmtest::ScopedHome home;
      WriteIni(home, "[" + std::string(k.section) + "]\r\n" + line + "\r\n");
      TQMConfig cfg;
      EXPECT_EQ(k.get(cfg), meant.value_or(k.fallback));
      const std::vector<TSettingRefusal> refused = cfg.Refusals();
      ASSERT_EQ(refused.size(), meant ? 0u : 1u);
      if (meant) continue;
      EXPECT_EQ(refused[0].File, home / "quellmark.ini");
      // The ini layer gives the value without the blanks around it.
      EXPECT_EQ(refused[0].Line, plat::Format("[%s] %s=%s is not a switch: it takes 1 or 0, yes or no, true or "
                                              "false, on or off.",
                                              std::string(k.section), std::string(k.key), std::string(text)));
    }
  }
  DisplayInCelsius = true;
}

// A number outside what its key takes, or no number at all, is refused: never moved into the range,
// replaced by the nearer end or read as its magnitude. The refusal names the key, the text as
// written and what the key takes; the value used meanwhile is the default, and a rewrite of the
// file keeps the operator's text. Before, "Minimum length of discharge" 99999 fell back to the
// default with a line in the log only, "Voltage sensitivity" 9 became 5, "-9" seconds 9 seconds and
// "1e9" was "not a number".
TEST(Settings, ValuesOutsideWhatTheKeyTakesAreRefused) {
  using Get = double (*)(TQMConfig&);
  const Get discharge = [](TQMConfig& c) { return std::round(c.Discharge().MinPeriod() * plat::SecsPerDay); };
  const Get hysteresis = [](TQMConfig& c) { return std::round(c.Temperature().Hysteresis() * 10.0); };
  const Get ripple = [](TQMConfig& c) { return c.General().RippleHysteresis(); };
  const Get averaging = [](TQMConfig& c) { return double(c.General().OhmicAveraging()); };
  const Get interval = [](TQMConfig& c) { return double(c.Thermal().IntervalHours()); };
  const Get guard = [](TQMConfig& c) { return std::round(c.Thermal().GuardPeriod() * plat::MinsPerDay); };
  const Get timerPercent = [](TQMConfig& c) { return double(c.AutoSet().TimerPercent()); };
  const Get sua = [](TQMConfig& c) { return double(c.Timeouts().SUA()); };
  const Get rzd = [](TQMConfig& c) { return double(c.Timeouts().RZD()); };
  const Get atex = [](TQMConfig& c) { return double(c.Timeouts().AtexDelay()); };
  const Get port = [](TQMConfig& c) { return double(c.AppServer().Port()); };
  const Get queue = [](TQMConfig& c) { return double(c.AppServer().QueueLimit()); };
  const Get days = [](TQMConfig& c) { return double(c.General().DaysDailyData()); };
  const Get language = [](TQMConfig& c) { return double(c.General().LangaugeCode() == "en"); };
  const Get connections = [](TQMConfig& c) { return double(c.Modbus().MaxConnections()); };
  const Get timerInterval = [](TQMConfig& c) { return double(c.AutoSet().TimerInterval()); };
  const std::string kPS = "Program settings";
  const std::string kDischarge = "Minimum length of discharge (in Secs.)";
  const std::string kHysteresis = "Degrees for temperature alarm Hysteresis (x0.1, e.g. Enter 7 for 0.7 degrees)";
  const std::string kRipple = "Ripple hysteresis(V)";
  struct Case {
    std::string section, key, value;
    Get get;
    double used;
    std::string why;  // after the key and its value; empty: taken
    bool written;     // the settings object writes the key
  } cases[] = {
      {kPS, kDischarge, "99999", discharge, 5, "is out of range: it cannot be higher than 3600.", true},
      {kPS, kDischarge, "1e9", discharge, 5, "is out of range: it cannot be higher than 3600.", true},
      {kPS, kDischarge, "-9", discharge, 5, "is out of range: it cannot be less than 0.", true},
      {kPS, kDischarge, "5 s", discharge, 5, "is not a number.", true},
      {kPS, kDischarge, "2.5", discharge, 5, "is not a whole number.", true},
      {kPS, kDischarge, "1e400", discharge, 5, "is out of range: it cannot be higher than 3600.", true},
      {kPS, kDischarge, "3600", discharge, 3600, "", true},
      {kPS, kHysteresis, "-15", hysteresis, 7, "is out of range: it cannot be less than 0.", true},
      {kPS, kHysteresis, "0.7", hysteresis, 7, "is not a whole number.", true},
      {kPS, kHysteresis, "0", hysteresis, 0, "", true},
      {kPS, kRipple, "10.5", ripple, 0, "is out of range: it cannot be higher than 10.", true},
      {kPS, kRipple, "inf", ripple, 0, "is not a number.", true},
      {kPS, kRipple, "1e-400", ripple, 0, "is out of range: the number is too small to be held.", true},
      {kPS, kRipple, "0.25", ripple, 0.25, "", true},
      {kPS, "Resistance sensitivity", "-1", averaging, 0, "is out of range: it cannot be less than 0.", false},
      {kPS, "Resistance sensitivity", "0x10", averaging, 0, "is not a number.", false},
      {kPS, "Days of daily data to keep", "-2", days, 30, "is out of range: it cannot be less than -1.", true},
      {kPS, "Days of daily data to keep", "-1", days, -1, "", true},
      {kPS, "Language", "259", language, 1, "is out of range: it cannot be higher than 5.", false},
      {"Thermal", "Interval", "0.4", interval, 12, "is not a whole number.", true},
      {"Thermal", "Interval", "24.4", interval, 12, "is not a whole number.", true},
      {"Thermal", "Interval", "25", interval, 12, "is out of range: it cannot be higher than 24.", true},
      {"Thermal", "GuardPeriodMinutes", "-30", guard, 60, "is out of range: it cannot be less than 0.", false},
      {"Autoset", "TimerPercent", "5000", timerPercent, 25, "is out of range: it cannot be higher than 100.", false},
      {"Autoset", "TimerInterval", "0", timerInterval, 35, "is out of range: it cannot be less than 1.", false},
      {"Timeouts", "SUA", "0", sua, 2000, "is out of range: it cannot be less than 1.", false},
      {"Timeouts", "SUA", "abc", sua, 2000, "is not a number.", false},
      {"Timeouts", "RZD", "0", rzd, -1, "is out of range: it takes -1 or 1 to 120000.", false},
      {"Timeouts", "RZD", "-1", rzd, -1, "", false},
      {"Timeouts", "AtexDelay", "30", atex, 120, "is out of range: it cannot be less than 120.", false},
      {"CentralServer", "Port", "65536", port, 3000, "is out of range: it cannot be higher than 65535.", true},
      {"CentralServer", "QueueLimit", "0", queue, 5000, "is out of range: it cannot be less than 1.", false},
      {"Modbus", "MaxConnections", "1001", connections, 32, "is out of range: it cannot be higher than 1000.", false},
  };
  for (const auto& c : cases) {
    const std::string line = c.key + "=" + c.value;
    SCOPED_TRACE(c.section + ": " + line);
    qmtest::ScopedHome home;
    const auto ini = WriteIni(home, "[" + c.section + "]\r\n" + line + "\r\n");
    TQMConfig cfg;
    EXPECT_EQ(c.get(cfg), c.used);
    const std::vector<TSettingRefusal> refused = cfg.Refusals();
    ASSERT_EQ(refused.size(), c.why.empty() ? 0u : 1u);
    if (c.why.empty()) continue;
    EXPECT_EQ(refused[0].Line, "[" + c.section + "] " + line + " " + c.why);
    EXPECT_EQ(refused[0].File, ini);
    if (!c.written) continue;
    // The default the program holds meanwhile does not replace the operator's text.
    cfg.Write();
    EXPECT_NE(qmtest::ReadFile(ini).find(line + "\r\n"), std::string::npos) << qmtest::ReadFile(ini);
  }
}

// Texts with a form of their own: a log level, an ohmic mode, the autoset dates and targets.
TEST(Settings, TextsTheProgramCannotUseAreRefused) {
  struct Case {
    std::string ini, line;
  } cases[] = {
      {"[Program settings]\r\nLogLevel=debug\r\n",
       "[Program settings] LogLevel=debug is not a log level: it takes verbose, warn, notice or error."},
      {"[Program settings]\r\nOhmic mode=Z\r\n",
       "[Program settings] Ohmic mode=Z is not an ohmic mode: letters A to I, each worth its place in the alphabet "
       "times 1, 10 or 100 by its position from the right, that add up to 30 to 330."},
      {"[Autoset]\r\nTimerSet=04/03/2026\r\n",
       "[Autoset] TimerSet=04/03/2026 is not a date and time written yyyy-mm-dd hh:nn:ss."},
      {"[Autoset]\r\nTimerTarget=1,2,3\r\n",
       "[Autoset] TimerTarget=1,2,3 is not a list of batteries and strings: \"1,2,3\" names more than a battery and a "
       "string."},
      {"[Autoset]\r\nTimerTarget=01;2\r\n",
       "[Autoset] TimerTarget=01;2 is not a list of batteries and strings: \"01\" is neither * nor a battery or string "
       "number."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    qmtest::ScopedHome home;
    WriteIni(home, c.ini);
    TQMConfig cfg;
    const std::vector<TSettingRefusal> refused = cfg.Refusals();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].Line, c.line);
    EXPECT_EQ(cfg.LogLevel(), TQMLogConfig::llNotice);
    EXPECT_EQ(cfg.General().OhmicModFreq(), -1);
    EXPECT_EQ(cfg.AutoSet().TimerSet().value, 0);
    EXPECT_FALSE(cfg.AutoSet().TimerTarget().Matches(2, 1));
  }
}

// What a start says: each file once, then its refusals.
TEST(Settings, RefusalLinesNameEachFileThenItsValues) {
  const std::vector<TSettingRefusal> refused{
      {"/h/quellmark.ini", "[Modbus] Enabled=2 is not a switch.", "Modbus", "Enabled", "2"},
      {"/h/batconfig.xcfg", "thermal.enabled of battery 1 string 1 \"x\" is not a switch.", "", "", ""},
      {"/h/quellmark.ini", "[HTTP] Port=0 is out of range.", "HTTP", "Port", "0"},
  };
  const std::vector<std::string> expected{
      "the settings file \"/h/quellmark.ini\" holds settings that are refused: nothing is monitored until they are "
      "mended in the file and the program is started again",
      "  [Modbus] Enabled=2 is not a switch.",
      "  [HTTP] Port=0 is out of range.",
      "the settings file \"/h/batconfig.xcfg\" holds settings that are refused: nothing is monitored until they are "
      "mended in the file and the program is started again",
      "  thermal.enabled of battery 1 string 1 \"x\" is not a switch.",
  };
  EXPECT_EQ(SettingRefusalLines(refused), expected);
}

TEST(Settings, OhmicModeAndTimeoutOverridesAreLoggedOnce) {
  struct Case {
    const char* mode;
    int freq;
    const char* line;
  } cases[] = {{"Cb", 32, "INI File: Ohmic mode override detected: Cb"},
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
