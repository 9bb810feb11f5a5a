// The settings store and interface: the program's settings section (the same table as the
// quellmark program's), resources of every value type, the sharing of module blocks, the
// fallbacks between modules, and report variables.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <regex>

#include "lib/crashreport/qixExcept.h"
#include "lib/crashreport/tests/modules/ModuleMarkers.h"
#include "platform/Dialogs.h"
#include "platform/FileVersion.h"
#include "platform/Files.h"
#include "testsupport/TestSupport.h"

namespace qix {
namespace {

constexpr size_t kProgramEntries = 135;  // the table's values, SmtpPort twice

TModuleHandle ModuleOf(int (*marker)()) {
  TModuleHandle module = 0;
  WideString file;
  EXPECT_TRUE(ModuleOfAddress(reinterpret_cast<uintptr_t>(marker), module, file));
  return module;
}

// Resources of our own making: the header, then entries.
struct Resource {
  std::string bytes = std::string("TPF0\x0ATQixExcept\x09qixExcept", 25);
  Resource& Entry(const std::string& name, uint8_t type, const std::string& value = {}) {
    bytes += char(name.size());
    bytes += name;
    bytes += char(type);
    bytes += value;
    return *this;
  }
  static std::string LE(uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += char(v >> (8 * i));
    return s;
  }
  std::string End() const { return bytes + '\0'; }
};

struct SettingsFixture : ::testing::Test {
  plat::ScriptedDialogs dialogs;
  void SetUp() override {
    plat::SetDialogs(&dialogs);
    SetProcessSettings(nullptr);
  }
  void TearDown() override {
    SetProcessSettings(nullptr);
    plat::SetDialogs(nullptr);
    EXPECT_EQ(SettingsBufferReferences(), 0) << "a settings block was not released";
  }
};

TEST_F(SettingsFixture, ProgramSectionHoldsTheTable) {
  const std::string resource = FindSettingsResource(0);
  ASSERT_FALSE(resource.empty());
  TQESettingsModule block;
  ASSERT_TRUE(ParseSettingsResource(resource, block));
  EXPECT_EQ(block.props.size(), kProgramEntries);
  int smtpPorts = 0;
  for (const TQEProperty& p : block.props) smtpPorts += p.name == "SmtpPort";
  EXPECT_EQ(smtpPorts, 2);
  EXPECT_EQ(block.props[size_t(FindSettingIndex(block, "SmtpPort"))].vInt, 25);
  EXPECT_EQ(ReadSettingStr(block, "BugTrDescr"), u"error details: \r\n%errorDetails%");
  EXPECT_TRUE(dialogs.Take().empty());

  // The quellmark program carries the same section.
  const std::string program = (qmtest::BinaryDir() / "app" / "quellmark").string();
  EXPECT_TRUE(ElfSectionOfFile(program, ".qixres.RCDATA.TQIXEXCEPT") == resource);
}

TEST_F(SettingsFixture, ValuesOfEveryType) {
  const std::string resource = Resource()
                                   .Entry("I1", 2, "\xFE")
                                   .Entry("I2", 3, std::string("\x00\x80", 2))
                                   .Entry("I4", 4, Resource::LE(0xFFFFFFF6, 4))
                                   .Entry("S6", 6, "\x03\x80\xE4x")
                                   .Entry("S7", 7, "\x04\xD0\x96\xC3\xA4")
                                   .Entry("B8", 8)
                                   .Entry("B9", 9)
                                   .Entry("S12", 12, Resource::LE(2, 4) + "\x80\x9F")
                                   .Entry("S18", 18, Resource::LE(2, 4) + "\x16\x04\x3D\xD8")
                                   .Entry("S20", 20, Resource::LE(7, 4) + "\xE6\x97\xA5\xF0\x9F\x98\x80")
                                   .Entry("E", 12, Resource::LE(0, 4))
                                   .End();
  TQESettingsModule block;
  ASSERT_TRUE(ParseSettingsResource(resource, block));
  ASSERT_EQ(block.props.size(), 11u);
  auto prop = [&](const char* name) { return block.props[size_t(FindSettingIndex(block, name))]; };
  EXPECT_EQ(prop("I1").vInt, -2);
  EXPECT_EQ(prop("I2").vInt, -32768);
  EXPECT_EQ(prop("I4").vInt, -10);
  EXPECT_EQ(prop("I4").typ, ptInteger);
  EXPECT_EQ(prop("S6").vStr, u"\u20AC\u00E4x");  // through the system code page
  EXPECT_EQ(prop("S7").vStr, u"\u0416\u00E4");
  EXPECT_FALSE(prop("B8").vBool);
  EXPECT_TRUE(prop("B9").vBool);
  EXPECT_EQ(prop("B9").typ, ptBoolean);
  EXPECT_EQ(prop("S12").vStr, u"\u20AC\u0178");
  EXPECT_EQ(prop("S18").vStr, u"\u0416\xD83D");
  EXPECT_EQ(prop("S20").vStr, u"\u65E5\U0001F600");
  EXPECT_EQ(prop("E").vStr, u"");
  EXPECT_EQ(prop("E").typ, ptString);
}

TEST_F(SettingsFixture, BadHeaderUnknownTypeAndGrowth) {
  // One byte of the header differs: an empty table.
  std::string bad = Resource().Entry("SmtpPort", 4, Resource::LE(25, 4)).End();
  bad[7] ^= 0x20;
  TQESettingsModule block;
  EXPECT_FALSE(ParseSettingsResource(bad, block));
  EXPECT_TRUE(block.props.empty());

  // An unknown type keeps the entries before it, drops the rest, and says so once.
  const std::string unknown =
      Resource().Entry("A", 9).Entry("B", 5, "xxxx").Entry("C", 9).End();
  ASSERT_TRUE(ParseSettingsResource(unknown, block));
  ASSERT_EQ(block.props.size(), 1u);
  auto shown = dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "Internal error: Invalid settings resource ($5).");
  EXPECT_EQ(shown[0].caption, "qixExcept");

  // More than 147 entries: the table grows by 20 and keeps every one.
  Resource many;
  for (int i = 0; i < 200; ++i) many.Entry("K" + std::to_string(i), 4, Resource::LE(uint32_t(i), 4));
  ASSERT_TRUE(ParseSettingsResource(many.End(), block));
  EXPECT_EQ(block.props.size(), 200u);
  EXPECT_EQ(block.propCap, 207);
  EXPECT_EQ(block.props[199].vInt, 199);
}

// Resources are outside bytes: damaged ones end the parse, never the process.
TEST_F(SettingsFixture, DamagedResourcesAreReadSafely) {
  const std::string good = FindSettingsResource(0);
  std::mt19937 rng(111);
  for (int iter = 0; iter < 3000; ++iter) {
    std::string r = good;
    switch (iter % 3) {
      case 0: r.resize(rng() % r.size()); break;
      case 1: for (int k = 0; k < 6; ++k) r[25 + rng() % (r.size() - 25)] = char(rng()); break;
      default: r = r.substr(0, 25) + std::string(rng() % 64, '\0'); for (size_t k = 25; k < r.size(); ++k) r[k] = char(rng());
    }
    TQESettingsModule block;
    ParseSettingsResource(r, block);
    ASSERT_LE(block.props.size(), kProgramEntries + r.size());
  }
  dialogs.Take();
}

TEST_F(SettingsFixture, KeysReadTheProgramsValuesAndFallBack) {
  TIQESettings s(0);
  ASSERT_TRUE(s.IsValid());
  EXPECT_EQ(s.Module(), ProgramModule());
  EXPECT_EQ(s.GetSmtpPort(), 25);
  EXPECT_EQ(s.GetPropDw("SmtpPort"), 25u);
  EXPECT_EQ(s.GetBugReportFile(), u"diagnostics.txt");
  EXPECT_EQ(s.GetBugReportFileSize(), 5000000);
  EXPECT_EQ(s.GetDupExceptDef(), ddCrashStackIdentical);
  EXPECT_EQ(s.GetFilter1ShowSetting(), ssSimpleBox);
  EXPECT_EQ(s.GetFilter1Classes(), u"EDBEditError");
  EXPECT_TRUE(s.GetFilter1NoBugReport());
  EXPECT_EQ(s.GetAutoDelay(), 60);  // not in the section: the default
  EXPECT_EQ(s.GetMailAddr(), u"quellmark.support@tarnholm.example");
  EXPECT_EQ(s.GetContinueBtnCaption(), u"continue application");
  EXPECT_TRUE(s.Enabled());
  EXPECT_TRUE(s.LinkInSettings());
  EXPECT_TRUE(s.LinkInMapFile());
  EXPECT_FALSE(s.CrashOnOverrun());
  EXPECT_EQ(s.GetPropInt("NoSuchKey"), 0);
  EXPECT_EQ(s.GetPropStr("NoSuchKey"), u"");
  EXPECT_EQ(s.GetTitleBar(), Utf8ToWide(plat::ProgramFile().filename().string()));

  // A flag cannot be stored in an integer entry; a new key is added.
  EXPECT_FALSE(s.SetPropBool("SmtpPort", true));
  EXPECT_EQ(s.GetSmtpPort(), 25);
  EXPECT_TRUE(s.SetPropStr("ExtraKey", u"x\u20AC"));
  {
    // A second object of the module shares the block.
    TIQESettings t(0);
    EXPECT_EQ(t.GetPropStr("ExtraKey"), u"x\u20AC");
    t.SetSmtpPort(587);
    EXPECT_EQ(s.GetSmtpPort(), 587);
    EXPECT_EQ(SettingsBufferReferences(), 2);
  }
  s.Reload();  // run-time changes are gone
  EXPECT_EQ(s.GetSmtpPort(), 25);
  EXPECT_EQ(s.GetPropStr("ExtraKey"), u"");

  // A module without settings: not valid, module 0, the built-in defaults, no writes.
  TIQESettings none(ModuleOf(&::getpid));  // the C library
  EXPECT_FALSE(none.IsValid());
  EXPECT_EQ(none.Module(), 0u);
  EXPECT_EQ(none.GetBugReportFileSize(), 100000);
  EXPECT_EQ(none.GetBugReportFile(), u"bugreport.qbr");
  EXPECT_EQ(none.GetPropStr("Plugins"), u"modules|processes|hardware");
  EXPECT_FALSE(none.SetPropInt("SmtpPort", 1));
}

TEST_F(SettingsFixture, ModulesAndTheProcessSettings) {
  const TModuleHandle other = ModuleOf(QixTestOtherMarker), nolink = ModuleOf(QixTestNoLinkMarker),
                      badHeader = ModuleOf(QixTestBadHeaderMarker);
  TIQESettings o(other);
  ASSERT_TRUE(o.IsValid());
  EXPECT_EQ(o.GetSmtpPort(), 587);
  // The stored password was deciphered when the block was filled.
  EXPECT_EQ(o.GetSmtpPassword(), u"s3cret \u20AC");
  EXPECT_EQ(o.GetSmtpAccount(), u"M\u00FCller");
  EXPECT_EQ(o.GetSmtpServer(), "mail.example.org");
  EXPECT_EQ(o.GetTitleBar(), u"libqixtest_other.so in " + Utf8ToWide(plat::ProgramFile().filename().string()));
  EXPECT_TRUE(o.GetAutoClipboard());  // no process settings yet: the default

  // With the process's settings set, a key the library lacks comes from the program.
  SetProcessSettings(std::make_shared<TIQESettings>(0));
  EXPECT_FALSE(o.GetAutoClipboard());
  EXPECT_EQ(o.GetBugReportFile(), u"diagnostics.txt");

  // A header that differs in one byte: valid, every key falls back.
  TIQESettings b(badHeader);
  EXPECT_TRUE(b.IsValid());
  EXPECT_EQ(b.GetSmtpPort(), 25);  // the program's, through the process settings
  SetProcessSettings(nullptr);
  EXPECT_EQ(b.GetSmtpPort(), 0);  // the default

  // Which settings apply.
  EXPECT_EQ(SettingsForModule(other)->Module(), other);
  EXPECT_EQ(SettingsForModule(nolink)->Module(), ProgramModule());  // it leaves its settings to others
  EXPECT_EQ(SettingsForModule(0)->Module(), ProgramModule());
  EXPECT_EQ(SettingsForAddress(reinterpret_cast<uintptr_t>(QixTestOtherMarker))->Module(), other);
  EXPECT_EQ(SettingsForAddress(reinterpret_cast<uintptr_t>(&::getpid))->Module(), ProgramModule());
  EXPECT_EQ(SettingsForCaller()->Module(), ProgramModule());
  EXPECT_EQ(FindLinkedSettings()->Module(), ProgramModule());
}

const char* const kVersionText = "7.8.9 test";

TEST_F(SettingsFixture, ReportVariables) {
  TIQESettings s(0);
  const WideString program = Utf8ToWide(plat::ProgramFile().filename().string());
  auto expand = [&](const char16_t* text) {
    s.SetPropStr("Probe", text);
    return s.GetPropStr("Probe");
  };
  EXPECT_EQ(expand(u"%APPNAME%|%AppName%"), program + u"|" + program);
  EXPECT_EQ(expand(u"%bugReport% %exceptClass% %errorDetails%"), u"%bugReport% %exceptClass% %errorDetails%");
  EXPECT_EQ(expand(u"a%LF%b"), u"a\r\nb");
  EXPECT_EQ(expand(u"%computerName%"), GetComputerNameStr());
  EXPECT_EQ(expand(u"%os%"), GetOsInfo().description);
  const plat::FileVersionInfo v = plat::BuildVersion();
  EXPECT_EQ(expand(u"%appversion%"), FormatIntW(v.major) + u"." + FormatIntW(v.minor) + u"." + FormatIntW(v.release) +
                                         u"." + FormatIntW(v.build));
  const std::string dt = WideToUtf8(expand(u"%datetime%"));
  EXPECT_TRUE(std::regex_match(dt, std::regex(R"(\d{4}-\d\d-\d\d, \d\d:\d\d:\d\d, \d{1,3}ms)"))) << dt;
  EXPECT_EQ(expand(u"%desktop%"), ShellFolderPath(CSIDL_DESKTOP, false));

  // The version variable: an offset from the module's base to a pointer to the text.
  s.SetPropInt("VersionVar", int32_t(reinterpret_cast<uintptr_t>(&kVersionText) - ProgramModule()));
  EXPECT_EQ(TIQESettings(0).VersionVar(), u"7.8.9 test");
  EXPECT_EQ(expand(u"v%appversion%"), u"v7.8.9 test");
  s.SetPropInt("VersionVar", 0x7FFFFFF0);  // nothing there: no text, no fault
  EXPECT_EQ(TIQESettings(0).VersionVar(), u"");
  s.Reload();

  // A library without a version record.
  WideString text = u"%modversion%";
  ExpandVersionVariable(u"mod", ModuleOf(QixTestOtherMarker), text);
  EXPECT_EQ(text, u"?");
}

// Values taken from an exception go in last: a message holding a variable stays text.
TEST_F(SettingsFixture, ExceptionTextsAreNotExpandedAgain) {
  struct ExceptionSettings : TIQESettings {
    ExceptionSettings() : TIQESettings(0) {}
    void ReportVariableTexts(WideString& cls, WideString& details, WideString& report, WideString& msg,
                             bool /*withReport*/) override {
      cls = u"EInjected";
      details = u"%exceptMsg%";
      report = u"%appname%";
      msg = u"%computerName% and %LF% and %bugReport%";
    }
  } e;
  e.SetPropStr("Probe", u"[%exceptClass%] %exceptMsg% / %errorDetails% / %bugReport%");
  EXPECT_EQ(e.GetPropStr("Probe"),
            u"[EInjected] %computerName% and %LF% and %bugReport% / %exceptMsg% / %appname%");
  WideString empty = u"%exceptMsg%";
  ExpandReportVariables(0, empty, u"", u"", u"", u"");
  EXPECT_EQ(empty, u"Unknown");
}

// The bug report costs an exception a trace of every thread: reading a setting makes it only for a
// text that names it (a send read the tracker's title and the attachment list at that price).
TEST_F(SettingsFixture, ReportIsMadeOnlyForATextThatNamesIt) {
  struct ExceptionSettings : TIQESettings {
    ExceptionSettings() : TIQESettings(0) {}
    void ReportVariableTexts(WideString& cls, WideString& details, WideString& report, WideString& msg,
                             bool withReport) override {
      ++asked;
      reports += withReport;
      cls = u"EInjected", details = u"details", msg = u"message";
      if (withReport) report = u"report";
    }
    int asked = 0, reports = 0;
  };
  const struct {
    const char16_t* text;
    const char16_t* expanded;
    int asked, reports;
  } cases[] = {{u"plain text", u"plain text", 0, 0},
               {u"%LF%", u"\r\n", 0, 0},
               {u"[%exceptClass%] %exceptMsg%", u"[EInjected] message", 1, 0},
               {u"%errorDetails%", u"details", 1, 0},
               {u"%bugreport% of %exceptMsg%", u"report of message", 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.text));
    ExceptionSettings e;
    e.SetPropStr("Probe", c.text);
    EXPECT_EQ(e.GetPropStr("Probe"), c.expanded);
    EXPECT_EQ(e.asked, c.asked);
    EXPECT_EQ(e.reports, c.reports);
  }
}

// The quellmark program's name is its title: a copy of this program named "quellmark" reads it.
TEST_F(SettingsFixture, TitleBarOfAProgramNamedQuellmark) {
  if (std::getenv("QIX_PRINT_TITLEBAR")) {
    std::printf("title<%s>\n", WideToUtf8(TIQESettings(0).GetTitleBar()).c_str());
    return;
  }
  qmtest::TempDir dir;
  const auto copy = dir / "quellmark";
  std::filesystem::copy_file(plat::ProgramFile(), copy);
  auto r = qmtest::Run("QIX_PRINT_TITLEBAR=1 " + qmtest::ShellQuote(copy.string()) +
                       " --gtest_filter=SettingsFixture.TitleBarOfAProgramNamedQuellmark 2>/dev/null");
  EXPECT_NE(r.output.find("title<quellmark>"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace qix
