/*
 * Checks how the text of the settings file becomes values, what is said about text that is refused
 * or read otherwise than written, and what is written back. A typical case puts an ini text into
 * its own ScopedHome, constructs a TQMConfig, which reads that text, and compares the getters,
 * Refusals and Readings with the expected row. Other cases run the opposite way, from the setters
 * through the file to a second reader. UTF8 and DisplayInCelsius are globals that outlive a
 * config, so the cases that change them put the default back at their end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <sstream>

#include "core/base/QMConfig.h"
#include "core/base/QMUtils.h"
#include "testsupport/LanguageLines.h"
#include "testsupport/TestSupport.h"

namespace {

// Collects log calls as finished lines, so that a test can check their text, number and order.
struct LogCapture {
  std::vector<std::string> lines;
  TLogProc Proc() {
    // The callback holds a pointer to this object, so the capture must outlive the config it is
    // given to and must not be moved meanwhile. A message without arguments is kept as it stands
    // instead of being passed through the formatter.
    return [this](std::string_view f, std::span<const plat::FormatArg> a) {
      lines.push_back(a.empty() ? std::string(f) : plat::FormatV(f, a));
    };
  }
};

// Must run before the TQMConfig is constructed, because the constructor does the first read; a
// text written later is seen only by a new config or by Read().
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
  // The RZD key itself defaults to -1, no override, so Get falls back on a wait that depends on
  // the command: 15000 ms for RZD and GZH, 2000 ms for RVD.
  EXPECT_EQ(cfg.Timeouts().Get(dcmcmd::RZD), 15000);
  EXPECT_EQ(cfg.Timeouts().Get(dcmcmd::GZH), 15000);
  EXPECT_EQ(cfg.Timeouts().Get(dcmcmd::RVD), 2000);
  EXPECT_EQ(cfg.Thermal().IntervalHours(), 12);
  // The interval is also given in days, the unit of TDateTime: 12 hours / 24 = 0.5.
  EXPECT_DOUBLE_EQ(cfg.Thermal().Interval(), 0.5);
  EXPECT_DOUBLE_EQ(cfg.Thermal().GuardPeriod(), 60 * plat::OneMinute);
  EXPECT_FLOAT_EQ(cfg.Temperature().Hysteresis(), 0.7f);
  EXPECT_TRUE(cfg.Temperature().DisplayInC());
  EXPECT_DOUBLE_EQ(cfg.Discharge().MinPeriod(), 5 * plat::OneSecond);
  EXPECT_EQ(cfg.General().DaysDailyData(), 30);
  // -1 stands for no ohmic mode override.
  EXPECT_EQ(cfg.General().OhmicModFreq(), -1);
  EXPECT_EQ(cfg.General().LangaugeCode(), "en");
  EXPECT_EQ(cfg.AutoSet().AlarmPercent(), 25);
  EXPECT_EQ(cfg.AutoSet().TimerInterval(), 35);
  EXPECT_EQ(cfg.AutoSet().TimerSet().value, 0);
}

TEST(Settings, ValuesWithinWhatTheKeysTakeAreTaken) {
  // Each row is a text that must be taken as it is written: the check looks at the value, and the
  // loop below also requires that nothing was refused and nothing was read otherwise.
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
         // The key is RZD but the command asked for is RZN: one override serves both commands.
         EXPECT_EQ(c.Timeouts().Get(dcmcmd::RZN), 9000);
         EXPECT_TRUE(c.Timeouts().RZDOverride());
       }},
      {"[Timeouts]\r\nAtexDelay=120\r\n", [](TQMConfig& c) { EXPECT_EQ(c.Timeouts().AtexDelay(), 120); }},
      {"[Program settings]\r\nLanguage=3\r\n", [](TQMConfig& c) { EXPECT_EQ(c.General().LangaugeCode(), "zh"); }},
      {"[Program settings]\r\nLogLevel= verbose \r\nUTF8=yes\r\n", [](TQMConfig& c) {
         // The blanks around the word are dropped before the level's name is compared.
         EXPECT_EQ(c.LogLevel(), TQMLogConfig::llVerbose);
         EXPECT_TRUE(UTF8);
       }},
      {"[Autoset]\r\nTimerTarget=1,2;\"3\";*,4\r\nTimerInterval=7\r\n", [](TQMConfig& c) {
         // Only the quoted entry can match battery 3, string 9: "1,2" names another battery, and
         // "*,4" takes any battery but only string 4. An entry of one number covers every string
         // of that battery, and its quotes do not count.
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
    // The streamed part is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(cfg.Refusals().empty()) << cfg.Refusals().front().Line;
    EXPECT_TRUE(cfg.Readings().empty()) << cfg.Readings().front().Line();
  }
  // The row with UTF8=yes turned on a global that is not reset with its config; later tests expect
  // it off.
  UTF8 = false;
}

// A switch is taken in any usual spelling, blanks around it and the letter case aside, and as a
// whole number, not 0 being on (said as read otherwise than written unless it is 0 or 1); any other
// text is refused, and the default stays. "Enabled=yes" or "RemoteControl=true" used to read as off
// (the default), and "Enabled=7" stopped the start.
TEST(Settings, SwitchesTakeEveryUsualSpellingAndNumbersAndRefuseTheRest) {
  // An empty "meant" marks a text that must be refused. "said" is set for whole numbers other than
  // 0 and 1: "7" is on and is said, while "1.0" equals 1 and is taken silently.
  struct Spelling {
    const char* text;
    std::optional<bool> meant;
    bool said;  // read otherwise than written
  } spellings[] = {
      {"1", true, false},   {"yes", true, false},  {"TRUE", true, false}, {" On ", true, false},
      {"true ", true, false}, {"0", false, false}, {"No", false, false},  {"false", false, false},
      {"OFF", false, false},  {"\tno", false, false}, {"1.0", true, false}, {"2", true, true},
      {"-1", true, true},   {"7", true, true},     {"y", {}, false},      {"enabled", {}, false},
      {"2.5", {}, false},   {"ja", {}, false},
  };
  // "fallback" is the key's default, which a refused text must leave in place. One key defaults to
  // on, so a refusal that simply gave off would be noticed there.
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
  // Each of the 7 keys meets each of the 18 spellings in a home of its own, so no file or value
  // carries over from one pair to the next.
  for (const Key& k : keys) {
    for (const Spelling& sp : spellings) {
      const std::string line = std::string(k.key) + "=" + sp.text;
      SCOPED_TRACE(std::string(k.section) + ": " + line);
      qmtest::ScopedHome home;
      WriteIni(home, "[" + std::string(k.section) + "]\r\n" + line + "\r\n");
      TQMConfig cfg;
      // A refused spelling has no meaning of its own, so the key's default is expected: "ja" gives
      // on for the Celsius display and off for the others.
      EXPECT_EQ(k.get(cfg), sp.meant.value_or(k.fallback));
      // The ini layer gives the value without the blanks around it.
      const std::string text(TrimSetting(sp.text));
      const std::vector<TSettingReading> read = cfg.Readings();
      // An assertion that ends the test, since read[0] is indexed next.
      ASSERT_EQ(read.size(), sp.said ? 1u : 0u);
      if (sp.said) {
        // The reading is "on" in each such row, because the numbers concerned (2, -1 and 7) are
        // not 0.
        EXPECT_EQ(read[0].Line(), plat::Format("[%s] %s=%s is read as on", std::string(k.section),
                                               std::string(k.key), text));
      }
      const std::vector<TSettingRefusal> refused = cfg.Refusals();
      ASSERT_EQ(refused.size(), sp.meant ? 0u : 1u);
      // A spelling with a meaning has no refusal, so refused[0] below would be out of bounds.
      if (sp.meant) continue;
      EXPECT_EQ(refused[0].File, home / "quellmark.ini");
      EXPECT_EQ(refused[0].Line, plat::Format("[%s] %s=%s is not a switch: it takes 1 or 0, yes or no, true or "
                                              "false, on or off. Its default is used: %s.",
                                              std::string(k.section), std::string(k.key), text,
                                              std::string(k.fallback ? "on" : "off")));
    }
  }
  // The rows for the temperature key switched this global off and on; put back the default that
  // other tests rely on.
  DisplayInCelsius = true;
}

// Texts with a form of their own: a log level (one of four names exactly, any other text notice),
// an ohmic mode (any other text no override) and the autoset targets (an entry that covers no
// string covers none) are read as their keys read them, and said; an autoset date that is none is
// refused.
TEST(Settings, TextsAreReadAsTheirKeysReadThemOrRefused) {
  // "line" is the one message expected, and "refused" tells in which of the two lists it must
  // stand; the other list must then be empty.
  struct Case {
    std::string ini, line;
    bool refused;
  } cases[] = {
      {"[Program settings]\r\nLogLevel=debug\r\n", "[Program settings] LogLevel=debug is read as notice", false},
      {"[Program settings]\r\nLogLevel=Warn\r\n", "[Program settings] LogLevel=Warn is read as notice", false},
      {"[Program settings]\r\nOhmic mode=Z\r\n", "[Program settings] Ohmic mode=Z is read as no override", false},
      {"[Autoset]\r\nTimerTarget=1,2,3\r\n",
       "[Autoset] TimerTarget=1,2,3 is read as a list in which \"1,2,3\" covers no string (it names more than a "
       "battery and a string)",
       false},
      {"[Autoset]\r\nTimerTarget=01;2\r\n",
       "[Autoset] TimerTarget=01;2 is read as a list in which \"01\" covers no string (it is neither * nor a battery "
       "or string number)",
       false},
      {"[Autoset]\r\nTimerSet=04/03/2026\r\n",
       "[Autoset] TimerSet=04/03/2026 is not a date and time written yyyy-mm-dd hh:nn:ss. Its default is used: none.",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    qmtest::ScopedHome home;
    WriteIni(home, c.ini);
    TQMConfig cfg;
    const std::vector<TSettingRefusal> refused = cfg.Refusals();
    const std::vector<TSettingReading> read = cfg.Readings();
    ASSERT_EQ(refused.size(), c.refused ? 1u : 0u);
    ASSERT_EQ(read.size(), c.refused ? 0u : 1u);
    EXPECT_EQ(c.refused ? refused[0].Line : read[0].Line(), c.line);
    // None of the rows gives a usable level, mode or date, so these three hold their defaults
    // after each row, whether its text was refused or read as something else.
    EXPECT_EQ(cfg.LogLevel(), TQMLogConfig::llNotice);
    EXPECT_EQ(cfg.General().OhmicModFreq(), -1);
    EXPECT_EQ(cfg.AutoSet().TimerSet().value, 0);
    // The two matches must not both hold. For "01;2" the entry "2" covers battery 2 and so string
    // 1 of it, but "01" covers nothing, so battery 1, string 2 is not matched. For "1,2,3" neither
    // is matched.
    EXPECT_FALSE(cfg.AutoSet().TimerTarget().Matches(2, 1) && cfg.AutoSet().TimerTarget().Matches(1, 2));
  }
}

// What a start says: each file once, then its refusals. The settings file's refused keys take their
// defaults and the monitoring goes on; the per-string settings are monitored with what the program
// reads of them; a file that cannot be used at all is not used.
TEST(Settings, RefusalLinesNameEachFileThenItsValues) {
  // The two refusals of quellmark.ini are kept apart by one of another file on purpose: the lines
  // must gather them under a single heading. The last flag, set only for batconfig.xcfg, goes with
  // the heading that says nothing is monitored.
  const std::vector<TSettingRefusal> refused{
      {"/h/quellmark.ini", "[Modbus] Enabled=ja is not a switch.", "Modbus", "Enabled", "ja", {}, false},
      {"/h/batconfig.xcfg", "thermal.enabled of battery 1 string 1 \"x\" is not a switch.", "", "", "", {}, true},
      {"/h/quellmark.ini", "[HTTP] Port=0 is not a port number.", "HTTP", "Port", "0", {}, false},
      {"/h/other.xcfg", "note of battery 1 string 1 is not a name the program knows.", "", "", "", {}, false},
  };
  // Files come in the order of their first refusal, and the values within a file keep their own
  // order, each indented by two blanks below the heading.
  const std::vector<std::string> expected{
      "the settings file \"/h/quellmark.ini\" holds settings that are refused: each takes the default named below "
      "and the monitoring goes on; mend them in the file",
      "  [Modbus] Enabled=ja is not a switch.",
      "  [HTTP] Port=0 is not a port number.",
      "the settings file \"/h/batconfig.xcfg\" holds settings that are refused: nothing is monitored until they are "
      "mended in the file and the program is started again",
      "  thermal.enabled of battery 1 string 1 \"x\" is not a switch.",
      "the per-string settings file \"/h/other.xcfg\" holds what follows, which the program does not take; it "
      "monitors with the rest of what the file holds",
      "  note of battery 1 string 1 is not a name the program knows.",
  };
  EXPECT_EQ(EnglishLines(SettingRefusalLines(refused)), expected);
  // Each row gives the file, the section, the key, the text as written and the value it was read
  // as; the last two end up on either side of "is read as".
  const std::vector<TSettingReading> read{
      {"/h/quellmark.ini", "Program settings", "Language", "258", "2"},
      {"/h/quellmark.ini", "Thermal", "Interval", "5.5", "6"},
  };
  const std::vector<std::string> readLines{
      "the settings file \"/h/quellmark.ini\" holds values that are read otherwise than written:",
      "  [Program settings] Language=258 is read as 2",
      "  [Thermal] Interval=5.5 is read as 6",
  };
  EXPECT_EQ(SettingReadingLines(read), readLines);
}

// An ohmic mode override and an invalid one are logged once, as the first read finds them.
TEST(Settings, OhmicModeAndTimeoutOverridesAreLoggedOnce) {
  // "freq" is the number the mode stands for, or -1 when the text is no mode; such a text is still
  // logged, but as an error.
  struct Case {
    const char* mode;
    int freq;
    const char* line;
  } cases[] = {{"Cb", 32, "INI File: Ohmic mode override detected: Cb"},
               {"CA", 31, "INI File: Ohmic mode override detected: CA"},
               {"Z", -1, "Error: INI File: Invalid ohmic mode specified: Z"}};
  for (const auto& c : cases) {
    qmtest::ScopedHome home;
    WriteIni(home, std::string("[Program settings]\r\nOhmic mode=") + c.mode +
                       "\r\n[Timeouts]\r\nILA=700\r\nRZD=1\r\n");
    // Declared before the config so that it is destroyed after it: the config holds a callback
    // into it.
    LogCapture log;
    TQMConfig cfg(log.Proc());
    EXPECT_EQ(cfg.General().OhmicModFreq(), c.freq);
    // One line for the ohmic mode and one for each of the two timeouts set in the file, the mode
    // first. The count is asserted before the lines are indexed.
    ASSERT_EQ(log.lines.size(), 3u);
    EXPECT_EQ(log.lines[0], c.line);
    EXPECT_EQ(log.lines[1], "INI file ILA timeout: 700ms");
    EXPECT_EQ(log.lines[2], "INI file RZD timeout: 1ms");
    cfg.Read();  // a second read logs nothing
    EXPECT_EQ(log.lines.size(), 3u);
  }
  // The parser is also called directly, without a file: a text that is too long or empty gives -1,
  // and a lower-case first letter is taken, "c0" giving 30.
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
  // The whole text is compared, which fixes the order of sections and keys, the line ends and the
  // number formats: a hysteresis of 0.7 degrees is written as 7, the ripple with three decimals.
  // Keys such as QueueLimit and the sections Timeouts and Autoset do not appear here, so a key
  // newly added to the writer shows up as a failure.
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
  // This config reads the file just written; writing it again must give the same bytes, or the
  // file would drift with each start.
  TQMConfig again;
  again.Write();
  EXPECT_EQ(qmtest::ReadFile(home / "quellmark.ini"), first);
}

TEST(Settings, WrittenValuesRoundAsTheKeysSay) {
  qmtest::ScopedHome home;
  TQMConfig cfg;
  // Traced to the file: 7.6 seconds become 8, 1.25 degrees are 12.5 tenths and become 12, and
  // 0.0125 V becomes 0.013. So a fraction is not simply cut off, and this exact half goes to the
  // even number.
  cfg.Discharge().SetMinPeriod(7.6 * plat::OneSecond);
  cfg.Temperature().SetHysteresis(1.25f);
  cfg.General().SetRippleHysteresis(0.0125);
  cfg.AppServer().SetHost("central.example");
  cfg.AppServer().SetEnabled(true);
  cfg.Write();
  QM_REQUIRE_TOOL("/usr/bin/python3");
  // The file is read by Python's configparser, so a mistake shared by the program's own reader and
  // writer cannot hide. optionxform=str keeps the case of the keys, which would otherwise be
  // lowered, and interpolation=None leaves percent signs alone. A missing section or key raises
  // and gives a non-zero exit code.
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
  // A directory of the file's name stands in the way, so the write fails whatever rights the user
  // has. Constructing the config must still succeed; only Write raises.
  std::filesystem::create_directory(home / "quellmark.ini");
  TQMConfig cfg;
  EXPECT_THROW(cfg.Write(), plat::EIniFileException);
}

// First a target of its own is parsed and matched, then one that belongs to a config, whose
// changes reach the file.
TEST(Settings, TimerTargetParsingMatchingAndWriting) {
  // Entries are parted by ";" or a blank, and the battery and string within one by a comma. So "1
  // 2" is batteries 1 and 2, not string 2 of battery 1, and it matches battery 2, string 1. An
  // entry with three parts or a leading zero covers nothing, and an empty text has no entries.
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
  // A reference into the config, not a copy: the additions below must change the config's own
  // list.
  auto& target = cfg.AutoSet().TimerTarget();
  target.AddString(1, 2);
  target.AddString(1, 2);  // already covered
  target.AddString(3, 1);
  EXPECT_EQ(target.Text(), "1,2;3,1");
  // No cfg.Write() came before this, so AddString itself has written the file.
  EXPECT_NE(qmtest::ReadFile(home / "quellmark.ini").find("TimerTarget=1,2;3,1"), std::string::npos);
  target.AddSystem();
  // The entry for the whole system replaces the two single ones instead of being added after them.
  EXPECT_EQ(target.Text(), "*,*");
  target.Clear();
  EXPECT_EQ(target.Text(), "");
}

TEST(Settings, AutosetSettersWriteAtOnce) {
  qmtest::ScopedHome home;
  TQMConfig cfg;
  // These setters are followed by no cfg.Write(); each value must be in the file as soon as its
  // setter returns.
  cfg.AutoSet().SetTimerPercent(40);
  cfg.AutoSet().SetTimerLastRun(plat::EncodeDateTime(2026, 3, 4, 5, 6, 7, 0));
  // A date of 0 stands for none and is written as an empty text, not as a date.
  cfg.AutoSet().SetTimerSet(TDateTime(0));
  std::string ini = qmtest::ReadFile(home / "quellmark.ini");
  EXPECT_NE(ini.find("TimerPercent=40\r\n"), std::string::npos);
  EXPECT_NE(ini.find("TimerLastRun=2026-03-04 05:06:07\r\n"), std::string::npos);
  EXPECT_NE(ini.find("TimerSet=\r\n"), std::string::npos);
  TQMConfig reread;
  // Compared as text to the second, because a date held as a floating-point number need not come
  // back equal to the last bit.
  EXPECT_EQ(plat::FormatDateTime("yyyy-mm-dd hh:nn:ss", reread.AutoSet().TimerLastRun()),
            "2026-03-04 05:06:07");
}

TEST(Settings, DisplayUnitFollowsTheKey) {
  qmtest::ScopedHome home;
  WriteIni(home, "[Program settings]\r\nDisplay Temperature in C=0\r\n");
  TQMConfig cfg;
  // Reading the key sets the global as well as the config's own unit, so code that has no config
  // at hand follows it too.
  EXPECT_FALSE(DisplayInCelsius);
  EXPECT_EQ(cfg.Temperature().Units(), 'F');
  // 100 degrees Celsius are 100 * 9 / 5 + 32 = 212 Fahrenheit.
  EXPECT_DOUBLE_EQ(cfg.Temperature().Localize(100), 212);
  // The setter changes the global at once, without a write, and this also leaves the default in
  // place for later tests.
  cfg.Temperature().SetDisplayInC(true);
  EXPECT_TRUE(DisplayInCelsius);
}

// Every refusal the settings can say, in each of the five languages: a reason of every kind (a
// switch, a number, a whole number, 32 bits, a number too small to hold, a port, each range with its
// why, a date, the waits with and without "-1", ATEX, a file that cannot be read). In each language the
// line is made of that language's texts and the file's own words (the section, the key, the value),
// and differs from the English; in English it is the line the log and the console keep. Before,
// these lines were English in every language.
TEST(Settings, EveryRefusalIsSaidInEachOfTheFiveLanguages) {
  // Each of the 16 values is refused for its own key, either as malformed or as out of range.
  // 1e-400 lies below the smallest double and 1e20 above 32 bits.
  const std::string ini =
      "[Program settings]\r\nMinimum length of discharge (in Secs.)=1e9\r\nResistance sensitivity=-3\r\n"
      "Days of daily data to keep=2.5\r\nRipple hysteresis(V)=abc\r\nUseThemes=maybe\r\n"
      "[Timeouts]\r\nILA=0\r\nRZD=999999\r\nSUA=1e-400\r\nAtexDelay=100000\r\n"
      "[CentralServer]\r\nPort=99999\r\nQueueLimit=1e20\r\n"
      "[Autoset]\r\nTimerSet=tomorrow\r\nAlarmPercent=150\r\nTimerInterval=0\r\n"
      "[Thermal]\r\nGuardPeriodMinutes=5000\r\nInterval=1e-400\r\n";
  qmtest::ScopedHome home;
  const auto file = WriteIni(home, ini);
  // Gathers the words that stay the same in each language: the path, section names, keys and
  // values. Without them the matcher could not tell the file's own words from untranslated text.
  std::vector<std::string> data{file.string()};
  std::istringstream lines(ini);
  for (std::string l; std::getline(lines, l);) {
    // getline splits at the line feed only, so the carriage return has to be taken off, or it
    // would stay in the values and in the section names.
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (l.starts_with("[")) data.push_back(l.substr(1, l.size() - 2));
    if (const size_t eq = l.find('='); eq != std::string::npos) {
      data.push_back(l.substr(0, eq));
      data.push_back(l.substr(eq + 1));
    }
  }
  TQMConfig cfg;
  // A copy that can grow: the refusal of the unreadable file, read by another config, is added to
  // it below.
  std::vector<TSettingRefusal> refused = cfg.Refusals();
  // One of each kind of reason the settings object reads (the controller's keys have theirs in the
  // window's test), each said.
  ASSERT_EQ(refused.size(), 16u);
  // And a file that cannot be read at all.
  qmtest::WriteFile(home / "quellmark.ini", std::string("[A]\r\nk=1\0\r\n", 11));
  // The file was written with an explicit length of 11, so the NUL did not end the text early. A
  // new config reads it, and the file as a whole gives one refusal instead of one for each key.
  const std::vector<TSettingRefusal> unreadable = TQMConfig().Refusals();
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_NE(unreadable[0].Line.find("NUL bytes"), std::string::npos) << unreadable[0].Line;
  refused.insert(refused.end(), unreadable.begin(), unreadable.end());
  // Both forms are checked: the lines of the start with their headings, and the text each refusal
  // carries by itself.
  std::vector<TOperatorText> said = SettingRefusalLines(refused);
  for (const TSettingRefusal& r : refused) said.push_back(r.Said);
  // Language 1 is English, where the shown line must equal the logged one; in 2 to 5 it must
  // differ, which catches a text left untranslated.
  for (int language = 1; language <= 5; ++language) {
    SCOPED_TRACE("language " + std::to_string(language));
    qmtest::LanguageLines texts(language, data);
    for (const TOperatorText& line : said) {
      const std::string shown = line.In(language);
      EXPECT_TRUE(texts.Matches(shown)) << shown;
      if (language == 1) {
        EXPECT_EQ(shown, line.English());
      } else {
        EXPECT_NE(shown, line.English());
      }
    }
  }
  // The English the log keeps, of three of them.
  const auto english = [&](const std::string& aKey) {
    for (const TSettingRefusal& r : refused)
      if (r.Key == aKey) return r.Line;
    return std::string();
  };
  EXPECT_EQ(english("RZD"), "[Timeouts] RZD=999999 is out of range: it takes -1 or 1 to 120000 ms (a longer wait holds "
                            "the scan back past sense). Its default is used: -1.");
  EXPECT_EQ(english("AlarmPercent"), "[Autoset] AlarmPercent=150 is out of range: it cannot be higher than 100 "
                                     "(limits further from the mean than 100 % are never crossed, and limits on the "
                                     "wrong side of it always are). Its default is used: 25.");
  EXPECT_EQ(english("UseThemes"), "[Program settings] UseThemes=maybe is not a switch: it takes 1 or 0, yes or no, "
                                  "true or false, on or off. Its default is used: off.");
}
