#include <gtest/gtest.h>

#include "core/base/dmLanguage.h"

TEST(Language, RoutinesLeaveTheTextWhenTheModuleDoesNotExist) {
  TdmLang::DestroyInstance();
  std::string text = "unchanged";
  GetLangText("IDS_13003", false, text);
  EXPECT_EQ(text, "unchanged");
}

TEST(Language, LinkResultAndOptionTexts) {
  TdmLang::CreateInstance();
  struct Case {
    int code;
    const char* text;
  } cases[] = {{0, "OK"}, {3, "Comms timeout"}, {11, "Command not sent to control unit"},
               {13, "Err code 13"}, {50, "Command invalid"}, {14, ""}, {20, ""}, {51, ""}, {-1, ""}};
  for (const auto& c : cases) EXPECT_EQ(GetCommsErrorText(c.code, false), c.text) << c.code;
  std::string t;
  GetUnitOptionText(1, t);
  EXPECT_EQ(t, "Ohmic value");
  GetUnitOptionText(4, t);
  EXPECT_EQ(t, "Temperature");
  GetUnitOptionText(16, t);
  EXPECT_EQ(t, "ATEX");
  GetUnitOptionText(3, t);
  EXPECT_EQ(t, "");
  TdmLang::DestroyInstance();
}

TEST(Language, AlarmDescriptionsAndStartupErrors) {
  TdmLang& m = TdmLang::CreateInstance();
  EXPECT_EQ(m.GetAlarmDescription(3, adHigh), "Ohmic alarm (High)");
  EXPECT_EQ(m.GetAlarmDescription(3, adNone), "Ohmic alarm");
  EXPECT_EQ(m.GetAlarmDescription(1, adLow), "Current alarm (Low)");
  EXPECT_EQ(m.GetAlarmDescription(5, adLow), "");
  EXPECT_EQ(m.GetStartupErrorMessage({2, 5}, false),
            "CU 2 - Set Unit Address failed\rCU 5 - Set Unit Address failed");
  EXPECT_EQ(m.GetStartupErrorMessage({}, false), "");
  EXPECT_TRUE(m.IsEnglish());
  EXPECT_EQ(m.Translate("noSuchKey"), "noSuchKey");
  TdmLang::DestroyInstance();
}

namespace {
class FrenchTexts final : public ILangTextSource {
 public:
  bool GetText(std::string_view key, bool defaultLanguage, std::string& text) const override {
    if (defaultLanguage) return TBuiltInEnglishTexts().GetText(key, true, text);
    if (key == "IDS_13003") {
      text = "Délai de communication";
      return true;
    }
    return TBuiltInEnglishTexts().GetText(key, false, text);
  }
  int ActiveLanguage() const override { return 2; }
};
}  // namespace

TEST(Language, DefaultLanguageFlagPicksTheStringTable) {
  TdmLang& m = TdmLang::CreateInstance();
  m.SetSource(std::make_shared<FrenchTexts>());
  EXPECT_EQ(GetCommsErrorText(3, false), "Délai de communication");
  EXPECT_EQ(GetCommsErrorText(3, true), "Comms timeout");  // log lines stay in the default language
  EXPECT_FALSE(m.IsEnglish());
  TdmLang::DestroyInstance();
}
