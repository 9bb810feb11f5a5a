// Start-up of the language data module with an external language file in "QFL".
#include <gtest/gtest.h>

#include "core/base/Log.h"
#include "core/base/dmLanguage.h"
#include "lib/localisation/LangData.h"
#include "lib/localisation/lxConvert.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/IniFile.h"
#include "testsupport/TestSupport.h"

namespace {

class LanguageFile : public ::testing::Test {
 protected:
  void SetUp() override {
    TdmLang::DestroyInstance();
    manager_ = std::make_unique<TLogfile_manager>();
    SetLogManager(manager_.get());
    qmtest::WriteFile(home_ / "quellmark.ini", "[Program settings]\r\nLanguage=2\r\n");
  }
  void TearDown() override {
    TdmLang::DestroyInstance();
    SetLogManager(nullptr);
  }
  // The file the module looks for, with its folder made.
  std::filesystem::path LanguageFileName() {
    const std::filesystem::path name = TdmLang::CreateInstance().GetLanguageFileName();
    TdmLang::DestroyInstance();
    std::filesystem::create_directories(name.parent_path());
    return name;
  }
  std::string LogText() const { return qmtest::ReadFile(manager_->GetLogFileName(plat::Now())); }

  qmtest::ScopedHome home_;
  std::unique_ptr<TLogfile_manager> manager_;
};

}  // namespace

TEST_F(LanguageFile, TheFileInQflReplacesTheBuiltInTexts) {
  std::string text(LanguageDataBytes());
  const std::string builtIn = "Délai de communication dépassé";
  ASSERT_NE(text.find(builtIn), std::string::npos);
  text.replace(text.find(builtIn), builtIn.size(), "Délai dépassé (fichier)");
  const auto file = LanguageFileName();
  EXPECT_EQ(file.parent_path().filename(), "QFL");
  qmtest::WriteFile(file, TextFileToBinary(text));

  TdmLang& m = TdmLang::CreateInstance();
  EXPECT_EQ(m.lxLangDispatcher->FileName(), file.string());
  EXPECT_EQ(GetCommsErrorText(3, false), "Délai dépassé (fichier)");
  EXPECT_EQ(GetCommsErrorText(3, true), "Comms timeout");
  m.lxLangDispatcher->SetActiveLanguage(3);
  EXPECT_EQ(GetCommsErrorText(3, false), "通信超时");
}

TEST_F(LanguageFile, ADamagedFileIsLoggedAndTheBuiltInTextsStay) {
  const std::string good = TextFileToBinary(LanguageDataBytes());
  for (const std::string& bytes : {std::string("LXB file: not really"), good.substr(0, good.size() / 2)}) {
    const auto file = LanguageFileName();
    qmtest::WriteFile(file, bytes);
    TdmLang& m = TdmLang::CreateInstance();
    EXPECT_EQ(GetCommsErrorText(3, false), "Délai de communication dépassé");
    EXPECT_EQ(m.lxLangDispatcher->FileName(), "") << "forms created later do not read the damaged file";
    EXPECT_NE(LogText().find("The language file " + file.string() + " cannot be used: "), std::string::npos);
    TdmLang::DestroyInstance();
  }
}

// The language the operator switches to is what the next start shows: it is written to the
// settings file beside the other keys, while the language read at start is not written back.
TEST_F(LanguageFile, TheLanguageChosenIsKeptForTheNextStart) {
  const auto ini = home_ / "quellmark.ini";
  const std::string settings = "[Program settings]\r\nAuto start=0\r\nLanguage=2\r\n[Modbus]\r\nEnabled=1\r\n";
  qmtest::WriteFile(ini, settings);
  TdmLang& m = TdmLang::CreateInstance();
  EXPECT_EQ(GetCommsErrorText(3, false), "Délai de communication dépassé");
  EXPECT_EQ(qmtest::ReadFile(ini), settings) << "reading the language rewrote the file";

  m.lxLangDispatcher->SetActiveLanguage(3);
  plat::TIniFile kept(ini);
  EXPECT_EQ(kept.ReadInteger("Program settings", "Language", 0), 3);
  EXPECT_EQ(kept.ReadString("Program settings", "Auto start", ""), "0");
  EXPECT_EQ(kept.ReadString("Modbus", "Enabled", ""), "1");

  TdmLang::DestroyInstance();
  TdmLang::CreateInstance();
  EXPECT_EQ(GetCommsErrorText(3, false), "通信超时");
}

// Without a settings file (a folder the program has not run in) the switch works and writes none.
TEST_F(LanguageFile, NoSettingsFileIsMadeForTheLanguage) {
  std::filesystem::remove(home_ / "quellmark.ini");
  TdmLang::CreateInstance().lxLangDispatcher->SetActiveLanguage(4);
  EXPECT_EQ(GetCommsErrorText(3, false), "통신 시간 초과");
  EXPECT_FALSE(std::filesystem::exists(home_ / "quellmark.ini"));
}
