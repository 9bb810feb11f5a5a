// Round trips of the settings file: whatever "quellmark.ini" holds, the settings read from it,
// written and read again are the same, with no undefined arithmetic on extreme numbers (the
// ASan+UBSan build reports it), and what the writer writes the reader reads.

#include <algorithm>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/base/QMConfig.h"
#include "core/base/QMUtils.h"
#include "testsupport/Fuzz.h"
#include "testsupport/TestSupport.h"

namespace {

const std::string kMinDischarge = "Minimum length of discharge (in Secs.)";
const std::string kHysteresis =
    "Degrees for temperature alarm Hysteresis (x0.1, e.g. Enter 7 for 0.7 degrees)";
const std::string kRipple = "Ripple hysteresis(V)";

std::string Exact(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Every value the settings hold, as "name=value" lines, so that a difference names the setting.
std::vector<std::string> Values(TQMConfig& c) {
  auto& cs = c.AppServer();
  auto& a = c.AutoSet();
  auto& g = c.General();
  auto& t = c.Timeouts();
  std::string targets;
  for (const auto& e : a.TimerTarget().Entries()) {
    for (const auto& item : e) targets += "<" + item + ">";
    targets += ";";
  }
  return {
      "LogLevel=" + std::to_string(c.LogLevel()), "UseThemes=" + std::to_string(c.UseThemes()),
      "Theme=" + c.Theme(), "UTF8=" + std::to_string(UTF8.load()),
      "Prefix=" + cs.Prefix(), "Host=" + cs.Host(), "Port=" + std::to_string(cs.Port()),
      "Enabled=" + std::to_string(cs.Enabled()), "RemoteControl=" + std::to_string(cs.RemoteControl()),
      "QueueLimit=" + std::to_string(cs.QueueLimit()),
      "AlarmPercent=" + std::to_string(a.AlarmPercent()), "TimerInterval=" + std::to_string(a.TimerInterval()),
      "TimerPercent=" + std::to_string(a.TimerPercent()), "TimerSet=" + Exact(a.TimerSet().value),
      "TimerLastRun=" + Exact(a.TimerLastRun().value), "TimerTarget=" + a.TimerTarget().Text(),
      "TimerTargets=" + targets, "WriteEnabled=" + std::to_string(c.Modbus().WriteEnabled()),
      "MinPeriod=" + Exact(c.Discharge().MinPeriod()), "ShowTimer=" + std::to_string(c.Discharge().ShowTimer()),
      "Hysteresis=" + Exact(c.Temperature().Hysteresis()),
      "DisplayInC=" + std::to_string(c.Temperature().DisplayInC()),
      "Interval=" + std::to_string(c.Thermal().IntervalHours()), "GuardPeriod=" + Exact(c.Thermal().GuardPeriod()),
      "Ripple=" + Exact(g.RippleHysteresis()), "DaysDailyData=" + std::to_string(g.DaysDailyData()),
      "Language=" + g.LangaugeCode(), "OhmicMode=" + g.OhmicMode(), "OhmicModFreq=" + std::to_string(g.OhmicModFreq()),
      "OhmicAveraging=" + std::to_string(g.OhmicAveraging()), "ReverseCurrent=" + std::to_string(g.ReverseCurrent()),
      "Default=" + std::to_string(t.Default()), "AtexDelay=" + std::to_string(t.AtexDelay()),
      "ILA=" + std::to_string(t.ILA()), "RZD=" + std::to_string(t.RZD()), "SUA=" + std::to_string(t.SUA())};
}

}  // namespace

// Each row: a file, an optional change made by the program, and what the settings must hold after
// the file was written and read again.
TEST(SettingsRoundTrip, ExtremeAndQuotedValuesReadBackAsWritten) {
  struct Case {
    std::string name, ini;
    std::function<void(TQMConfig&)> change;
    std::function<void(TQMConfig&)> check;
  } cases[] = {
      // Values that their keys cannot hold, or that would hold a protection back past sense, are
      // refused: the defaults hold, and a rewrite keeps the texts. Others are read as their keys read
      // them (the hysteresis as its magnitude).
      {"discharge length of the smallest integer", "[Program settings]\r\n" + kMinDischarge + "=-2147483648\r\n",
       nullptr, [](TQMConfig& c) { EXPECT_DOUBLE_EQ(c.Discharge().MinPeriod(), 5 * plat::OneSecond); }},
      {"temperature hysteresis of the smallest integer",
       "[Program settings]\r\n" + kHysteresis + "=-2147483648\r\n", nullptr,
       [](TQMConfig& c) { EXPECT_FLOAT_EQ(c.Temperature().Hysteresis(), 0.7f); }},
      {"temperature hysteresis of the largest integer", "[Program settings]\r\n" + kHysteresis + "=2147483647\r\n",
       nullptr, [](TQMConfig& c) { EXPECT_FLOAT_EQ(c.Temperature().Hysteresis(), 214748364.7f); }},
      {"temperature hysteresis, negative", "[Program settings]\r\n" + kHysteresis + "=-100\r\n", nullptr,
       [](TQMConfig& c) { EXPECT_FLOAT_EQ(c.Temperature().Hysteresis(), 10.0f); }},
      {"guard period of the smallest integer", "[Thermal]\r\nGuardPeriodMinutes=-2147483648\r\n", nullptr,
       [](TQMConfig& c) { EXPECT_DOUBLE_EQ(c.Thermal().GuardPeriod(), 60 * plat::OneMinute); }},
      {"ripple hysteresis of a long number", "[Program settings]\r\n" + kRipple + "=1e123\r\n", nullptr,
       [](TQMConfig& c) { EXPECT_EQ(c.General().RippleHysteresis(), 1e123); }},
      {"ripple hysteresis below a millivolt", "[Program settings]\r\n" + kRipple + "=0.0006\r\n", nullptr,
       [](TQMConfig& c) { EXPECT_EQ(c.General().RippleHysteresis(), 0.001); }},
      {"host in two pairs of quotes", "[CentralServer]\r\nHost=\"\"x\"\"\r\n", nullptr,
       [](TQMConfig& c) { EXPECT_EQ(c.AppServer().Host(), "\"x\""); }},
      {"host set with blanks and quotes", "",
       [](TQMConfig& c) { c.AppServer().SetHost(" 'central' "); },
       [](TQMConfig& c) { EXPECT_EQ(c.AppServer().Host(), " 'central' "); }},
      // Set beyond what they can hold, they are written as the nearer end (a discharge length as
      // the longest the reader takes).
      {"extreme values set by the program", "",
       [](TQMConfig& c) {
         c.Temperature().SetHysteresis(3e38f);
         c.Discharge().SetMinPeriod(1e300);
         c.General().SetRippleHysteresis(-1e300);
       },
       [](TQMConfig& c) {
         EXPECT_FLOAT_EQ(c.Temperature().Hysteresis(), 214748364.7f);
         EXPECT_DOUBLE_EQ(c.Discharge().MinPeriod(), 3600 * plat::OneSecond);
         EXPECT_EQ(c.General().RippleHysteresis(), -1e300);
       }},
      {"autoset date with a field too long for an integer",
       "[Autoset]\r\nTimerSet=99999999999-1-1 1:1:1\r\nTimerLastRun=2026-03-04 05:06:07\r\n", nullptr,
       [](TQMConfig& c) {
         EXPECT_EQ(c.AutoSet().TimerSet().value, 0);
         EXPECT_EQ(plat::FormatDateTime("yyyy-mm-dd hh:nn:ss", c.AutoSet().TimerLastRun()), "2026-03-04 05:06:07");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qmtest::ScopedHome home;
    qmtest::WriteFile(home / "quellmark.ini", c.ini);
    TQMConfig first;
    if (c.change) c.change(first);
    first.Write();
    TQMConfig second;
    c.check(second);
    if (!c.change) {
      EXPECT_EQ(Values(second), Values(first));
      c.check(first);
    }
    second.Write();  // and once more: the file no longer changes
    const std::string written = qmtest::ReadFile(home / "quellmark.ini");
    TQMConfig third;
    third.Write();
    EXPECT_EQ(qmtest::ReadFile(home / "quellmark.ini"), written);
  }
}

// A host name from outside (the remote-settings API) that holds a line break is refused whole: the
// file keeps its content and no section is injected.
TEST(SettingsRoundTrip, AHostWithALineBreakIsRefusedAndNothingIsWritten) {
  qmtest::ScopedHome home;
  TQMConfig cfg;
  cfg.Write();
  const std::string before = qmtest::ReadFile(home / "quellmark.ini");
  cfg.AppServer().SetHost("x\r\n[B]\r\nx=evil");
  cfg.AppServer().SetPort(4000);
  EXPECT_THROW(cfg.Write(), plat::EIniFileException);
  EXPECT_EQ(qmtest::ReadFile(home / "quellmark.ini"), before);
  plat::TIniFile ini(home / "quellmark.ini");
  EXPECT_FALSE(ini.SectionExists("B"));
}

TEST(SettingsRoundTrip, GeneratedAndMutatedFilesReadTheSameAfterAWrite) {
  qmtest::FuzzTempFolders inMemory;
  std::mt19937 rng(qmtest::FuzzSeed(59));
  const std::vector<std::pair<std::string, std::vector<std::string>>> keys{
      {"Program settings",
       {"LogLevel", "UseThemes", "Theme", "UTF8", kMinDischarge, "DischargeTimer", kHysteresis,
        "Display Temperature in C", kRipple, "Days of daily data to keep", "Ohmic mode", "Resistance sensitivity",
        "Reverse current", "Language"}},
      {"CentralServer", {"Host", "Port", "RemoteControl", "Enabled", "Prefix", "QueueLimit"}},
      {"AppServer", {"Prefix"}},
      {"Modbus", {"WriteEnabled"}},
      {"Thermal", {"Interval", "GuardPeriodMinutes"}},
      {"Timeouts", {"ILA", "RZD", "Default", "SUA", "AtexDelay"}},
      {"Autoset", {"AlarmPercent", "TimerPercent", "TimerLastRun", "TimerSet", "TimerTarget", "TimerInterval"}}};
  const std::vector<std::string> values{
      "0", "1", "-1", "7", "24", "2147483647", "-2147483648", "2147483648", "-2147483649", "$FFFFFFFF",
      "-$80000000", "0x7fffffff", "1e123", "-1e123", "0.0005", "-0.0005", "1e-300", "1e308", "24.4", "0.4",
      ".5", "-0.0", "nan", "\"\"x\"\"", "'q'", " spaced ", "NOTSET", "verbose", "Cb", "*,1;2", "\"1,2\";3",
      "caf\xC3\xA9", "2026-03-04 05:06:07", "9999-99-99 99:99:99", "99999999999-1-1 1:1:1", "", "=", "[x]"};
  const char* endings[] = {"\r\n", "\n", "\r"};
  qmtest::TempDir dir;
  const auto file = dir / "quellmark.ini";
  for (int iteration = 0; iteration < 400; ++iteration) {
    std::string text;
    const char* eol = endings[rng() % 3];
    for (const auto& [section, names] : keys) {
      if (rng() % 4 == 0) continue;
      text += (rng() % 5 ? "[" + section + "]" : " [" + section + "] ") + eol;
      for (const auto& name : names) {
        if (rng() % 3 == 0) continue;
        std::string value = rng() % 6 ? values[rng() % values.size()] : std::to_string(static_cast<int32_t>(rng()));
        text += name + (rng() % 4 ? "=" : " = ") + value + eol;
      }
    }
    if (iteration % 2) text = qmtest::Mutate(text, rng, "\r\n[]=;\"' -$.e");
    qmtest::WriteFile(file, text);
    TQMConfig first(nullptr, file);
    const auto read = Values(first);
    // A file in no encoding the reader takes (a NUL byte put in) is said and never written over.
    const std::vector<TSettingRefusal> refused = first.Refusals();
    if (std::any_of(refused.begin(), refused.end(),
                    [](const TSettingRefusal& r) { return r.Said.Key() == "strSettingsFileUnreadable"; })) {
      EXPECT_THROW(first.Write(), plat::EIniFileException) << text;
      EXPECT_EQ(qmtest::ReadFile(file), text);
      continue;
    }
    ASSERT_NO_THROW(first.Write()) << text;
    TQMConfig second(nullptr, file);
    ASSERT_EQ(Values(second), read) << "input: " << text;
  }
  UTF8 = false;
  DisplayInCelsius = true;
}
