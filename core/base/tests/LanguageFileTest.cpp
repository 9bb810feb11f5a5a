// Start-up of the language data module with an external language file in "QFL".
#include <gtest/gtest.h>

#include "core/base/Log.h"
#include "core/base/OperatorNotice.h"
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

// The program reads its language file before the window makes the log: a file that cannot be used
// is said on standard error at once (the operator's notices) and in the log once it exists (before,
// the line was dropped). A file is refused by its first bytes and its size before it is read whole,
// so that 64 MB of zeros leave the peak memory where it was (before, 64 MB and more were read).
TEST_F(LanguageFile, AFileThatCannotBeUsedIsSaidOnTheConsoleAndInTheLogMadeLater) {
  std::string changed = TextFileToBinary(LanguageDataBytes());
  changed[3] = 'X';
  changed[20] = '\x7F';
  changed[30] ^= 0x20;
  struct Case {
    const char* what;
    std::string head;  // the file's first bytes; a file of more than 16 MB is zeros after them
    uint64_t size;
    const char* reason;
  } cases[] = {
      {"64 MB of zeros", "", 64u << 20, "Unrecognized stream format!"},
      {"the header and 64 MB", std::string(TextFileToBinary(LanguageDataBytes()).substr(0, 46)), 64u << 20,
       "more than a language file may have"},
      {"three bytes changed", changed, changed.size(), "Unrecognized stream format!"},
  };
  SetLogManager(nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto file = LanguageFileName();
    {
      qmtest::WriteFile(file, c.head);
      std::filesystem::resize_file(file, c.size);
    }
    std::vector<std::string> told;
    SetOperatorObserver([&](const std::string& aText) { told.push_back(aText); });
    KeepLinesUntilTheLogExists();
    const long before = qmtest::ResetPeakMemoryKiB();
    TdmLang& m = TdmLang::CreateInstance();
    const long grown = qmtest::PeakMemoryKiB() - before;
    SetOperatorObserver(nullptr);
    EXPECT_EQ(GetCommsErrorText(3, false), "Délai de communication dépassé") << "the built-in texts stay";
    EXPECT_EQ(m.lxLangDispatcher->FileName(), "");
    if (before > 0) {
      EXPECT_LT(grown, 16 * 1024) << "the file was read whole: the peak grew by " << grown << " KiB";
    }
    const std::string line = "The language file " + file.string() + " cannot be used: ";
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find(line), std::string::npos) << told[0];
    EXPECT_NE(told[0].find(c.reason), std::string::npos) << told[0];
    auto later = std::make_unique<TLogfile_manager>();
    SetLogManager(later.get());
    const std::string log = qmtest::ReadFile(later->GetLogFileName(plat::Now()));
    SetLogManager(nullptr);
    EXPECT_NE(log.find("Error: " + line), std::string::npos) << log;
    std::filesystem::remove(later->GetLogFileName(plat::Now()));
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
