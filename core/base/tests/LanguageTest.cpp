/*
 * Checks the texts the language module hands out: link results, unit options, alarms, start-up
 * errors and the operation line. The module is a single instance, and the free routines such as
 * GetCommsErrorText work through it, so each test creates it before asking, except the one that
 * shows what happens without it. The later tests change the active language, first through the
 * dispatcher and then through the settings file read at creation.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/base/dmLanguage.h"
#include "platform/IniFile.h"
#include "testsupport/TestSupport.h"

namespace {

// The module over a temporary program folder, so no settings file of the machine is read.
class LanguageModule : public ::testing::Test {
 protected:
  // Ends an instance an earlier test may have left. The temporary folder is a member, so it exists
  // before this runs and outlives TearDown.
  void SetUp() override { TdmLang::DestroyInstance(); }
  void TearDown() override { TdmLang::DestroyInstance(); }
  qmtest::ScopedHome home;
};

class ScanInfo : public plat::TObject, public IScanOperationInfo {
 public:
  TProcessState state = psRunning;
  int type = 3;
  bool continuous = false, atex = false;
  TProcessState ScanState() const override { return state; }
  int ScanType() const override { return type; }
  bool VoltageScansContinuous() const override { return continuous; }
  bool AtexPresent() const override { return atex; }
};

}  // namespace

TEST_F(LanguageModule, RoutinesLeaveTheTextWhenTheModuleDoesNotExist) {
  std::string text = "unchanged";
  GetLangText("IDS_13003", false, text);
  EXPECT_EQ(text, "unchanged");
}

// Codes 14, 20, 51 and -1 have no text and give an empty string, while 13 gets a text made of its
// number.
TEST_F(LanguageModule, LinkResultAndOptionTexts) {
  TdmLang::CreateInstance();
  struct Case {
    int code;
    const char* text;
  } cases[] = {{0, "OK"}, {3, "Comms timeout"}, {11, "Command not sent to control unit"},
               {13, "Err code 13"}, {50, "Command invalid"}, {14, ""}, {20, ""}, {51, ""}, {-1, ""}};
  for (const auto& c : cases) EXPECT_EQ(GetCommsErrorText(c.code, false), c.text) << c.code;
  struct Option {
    uint8_t bit;
    const char* text;
  } options[] = {{1, "Ohmic value"}, {2, "Voltage"}, {4, "Temperature"}, {8, "Ripple voltage"}, {16, "ATEX"}, {3, ""}};
  for (const auto& o : options) {
    // Starts non-empty so that bit 3, which is two options at once, proves the text is cleared and
    // not just left alone.
    std::string t = "x";
    GetUnitOptionText(o.bit, t);
    EXPECT_EQ(t, o.text) << int(o.bit);
  }
}

TEST_F(LanguageModule, AlarmDescriptionsOperationAndStartupErrors) {
  TdmLang& m = TdmLang::CreateInstance();
  EXPECT_EQ(m.GetAlarmDescription(3, adHigh), "Ohmic alarm (High)");
  EXPECT_EQ(m.GetAlarmDescription(3, adNone), "Ohmic alarm");
  EXPECT_EQ(m.GetAlarmDescription(1, adLow), "Current alarm (Low)");
  // Alarm type 5 has no description, so no lone "(Low)" comes back.
  EXPECT_EQ(m.GetAlarmDescription(5, adLow), "");
  EXPECT_EQ(m.GetStartupErrorMessage({2, 5}, false),
            "CU 2 - Set Unit Address failed\rCU 5 - Set Unit Address failed");
  EXPECT_EQ(m.GetStartupErrorMessage({}, false), "");
  EXPECT_TRUE(m.IsEnglish());
  EXPECT_EQ(m.Translate("noSuchKey"), "") << "an unknown key has no text";

  ScanInfo scan;
  scan.atex = true;
  EXPECT_EQ(m.GetOperationText(&scan), "Monitoring system ohmic-value (ATEX)");
  // atex stays set from the step before, yet the voltage text carries no ATEX suffix.
  scan.type = 2;
  scan.continuous = true;
  EXPECT_EQ(m.GetOperationText(&scan), "Monitoring system voltage & current");
  // The stopped state wins over the type and flags still set.
  scan.state = psStopped;
  EXPECT_EQ(m.GetOperationText(&scan), "System is NOT running");
  // An object without the scan interface gives an empty text.
  plat::TObject other;
  EXPECT_EQ(m.GetOperationText(&other), "");
}

// Switching the five languages changes every text; log lines stay in the default language.
TEST_F(LanguageModule, SwitchingLanguagesChangesTheTexts) {
  TdmLang& m = TdmLang::CreateInstance();
  // Both keys share one set, so a text left untranslated in any language fails the insert.
  std::set<std::string> seen;
  for (int lang = 1; lang <= 5; ++lang) {
    m.lxLangDispatcher->SetActiveLanguage(lang);
    std::string voltage;
    GetLangText("lblVoltage", false, voltage);
    EXPECT_TRUE(seen.insert(voltage).second) << lang;
    EXPECT_TRUE(seen.insert(GetCommsErrorText(3, false)).second) << lang;
    EXPECT_EQ(GetCommsErrorText(3, true), "Comms timeout") << lang;
    EXPECT_EQ(m.IsEnglish(), lang == 1);
  }
  m.lxLangDispatcher->SetActiveLanguage(2);
  EXPECT_EQ(GetCommsErrorText(3, false), "Délai de communication dépassé");
  EXPECT_EQ(m.GetAlarmDescription(3, adHigh), "Alarme ohmique (Haut)");
}

TEST_F(LanguageModule, SettingsFileChoosesTheLanguage) {
  struct Case {
    const char* value;
    const char* voltage;
  } cases[] = {{"3", "电压"}, {"5", "電圧"}, {"9", "Voltage"}, {"x", "Voltage"}, {nullptr, "Voltage"}};
  for (const auto& c : cases) {
    // The language is read at creation, so the old instance must go before the file changes.
    // Values 9 and x name no language and give English, as does a missing file.
    TdmLang::DestroyInstance();
    std::filesystem::remove(home / "quellmark.ini");
    if (c.value) qmtest::WriteFile(home / "quellmark.ini", std::string("[Program settings]\r\nLanguage=") + c.value + "\r\n");
    TdmLang::CreateInstance();
    std::string text;
    GetLangText("lblVoltage", false, text);
    EXPECT_EQ(text, c.voltage) << (c.value ? c.value : "no file");
  }
}
