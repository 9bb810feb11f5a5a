#include <gtest/gtest.h>

#include <memory>

#include "platform/IniFile.h"
#include "testsupport/TestSupport.h"

using namespace plat;

namespace {
const char* kSample =
    "; kept comment\r\n"
    "[Program settings]\r\n"
    "Auto start=1\r\n"
    "Degrees for temperature alarm Hysteresis (x0.1, e.g. Enter 7 for 0.7 degrees)=7\r\n"
    "  Theme = \"Slate Classico\"  \r\n"
    "\r\n"
    "[HTTP]\r\n"
    "Port=8080\r\n";
}

TEST(IniFile, ReadsKeysWithBlanksCommasParenthesesAndQuotes) {
  qmtest::TempDir dir;
  qmtest::WriteFile(dir / "q.ini", kSample);
  TIniFile ini(dir / "q.ini");
  EXPECT_EQ(ini.ReadInteger("program SETTINGS",
                            "Degrees for temperature alarm Hysteresis (x0.1, e.g. Enter 7 for 0.7 degrees)", 0),
            7);
  EXPECT_EQ(ini.ReadString("Program settings", "theme", ""), "Slate Classico");
  EXPECT_TRUE(ini.ReadBool("Program settings", "Auto start", false));
  EXPECT_EQ(ini.ReadInteger("HTTP", "Port", 80), 8080);
  EXPECT_EQ(ini.ReadInteger("HTTP", "Missing", 80), 80);
  EXPECT_EQ(ini.ReadInteger("Program settings", "Theme", 3), 3);  // not a number: the default
}

TEST(IniFile, WritesKeepLayoutAndOrder) {
  qmtest::TempDir dir;
  qmtest::WriteFile(dir / "q.ini", kSample);
  TIniFile ini(dir / "q.ini");
  ini.WriteInteger("Program settings", "Auto start", 0);
  ini.WriteString("Program settings", "Voltage sensitivity", "5");
  ini.WriteBool("Modbus", "Enabled", true);
  ini.DeleteKey("HTTP", "Port");
  EXPECT_EQ(qmtest::ReadFile(dir / "q.ini"),
            "; kept comment\r\n"
            "[Program settings]\r\n"
            "Auto start=0\r\n"
            "Degrees for temperature alarm Hysteresis (x0.1, e.g. Enter 7 for 0.7 degrees)=7\r\n"
            "  Theme = \"Slate Classico\"  \r\n"
            "Voltage sensitivity=5\r\n"
            "\r\n"
            "[HTTP]\r\n"
            "[Modbus]\r\n"
            "Enabled=1\r\n");
}

TEST(IniFile, TwoObjectsOnOneFileSeeEachOthersWrites) {
  qmtest::TempDir dir;
  TIniFile a(dir / "q.ini"), b(dir / "q.ini");
  a.WriteString("S", "one", "1");
  b.WriteString("S", "two", "2");
  EXPECT_EQ(a.ReadString("S", "two", ""), "2");
  EXPECT_EQ(a.ReadSection("S"), (std::vector<std::string>{"one", "two"}));
}

TEST(IniFile, AFailedWriteRaises) {
  qmtest::TempDir dir;
  std::filesystem::create_directory(dir / "q.ini");  // a folder where the file should be
  TIniFile ini(dir / "q.ini");
  EXPECT_THROW(ini.WriteString("S", "k", "v"), EIniFileException);
}

TEST(IniFile, MemIniWritesOnUpdate) {
  qmtest::TempDir dir;
  TMemIniFile ini(dir / "m.ini");
  ini.WriteString("A", "k", "v");
  EXPECT_FALSE(std::filesystem::exists(dir / "m.ini"));
  ini.UpdateFile();
  EXPECT_EQ(qmtest::ReadFile(dir / "m.ini"), "[A]\r\nk=v\r\n");
}

TEST(IniFile, IndependentReaderSeesTheSameValues) {
  QM_REQUIRE_TOOL("/usr/bin/python3");
  qmtest::TempDir dir;
  TIniFile ini(dir / "q.ini");
  ini.WriteString("Program settings", "Minimum length of discharge (in Secs.)", "5");
  ini.WriteString("Program settings", "Ripple hysteresis(V)", "0.000");
  ini.WriteString("CentralServer", "Host", "server.example");
  auto r = qmtest::Run(
      "/usr/bin/python3 -c \"import configparser,sys; c=configparser.ConfigParser(interpolation=None); "
      "c.optionxform=str; c.read(sys.argv[1]); "
      "print(c['Program settings']['Minimum length of discharge (in Secs.)'], "
      "c['Program settings']['Ripple hysteresis(V)'], c['CentralServer']['Host'])\" " +
      qmtest::ShellQuote((dir / "q.ini").string()));
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "5 0.000 server.example\n");
}

// Values that the reader would trim or unquote are quoted by the writer, so that every value reads
// back as it was written, by this object, by a fresh one and after a second write of what was read.
TEST(IniFile, EveryValueReadsBackAsWritten) {
  const std::string values[] = {
      "\"\"x\"\"", "\"x\"", "'x'", "\"\"", "''", "\"", "a\"b", " lead", "trail ", "\tx\t", " \"q\" ",
      "",          "plain", "x=y", "[B]", ";c", "caf\xC3\xA9"};
  qmtest::TempDir dir;
  const auto file = dir / "q.ini";
  {
    TIniFile ini(file);
    for (size_t i = 0; i < std::size(values); ++i) ini.WriteString("S", "k" + std::to_string(i), values[i]);
  }
  TIniFile first(file);
  for (size_t i = 0; i < std::size(values); ++i) {
    SCOPED_TRACE(values[i]);
    std::string read = first.ReadString("S", "k" + std::to_string(i), "?");
    EXPECT_EQ(read, values[i]);
    first.WriteString("S", "k" + std::to_string(i), read);  // what was read, written again
  }
  TIniFile second(file);
  for (size_t i = 0; i < std::size(values); ++i)
    EXPECT_EQ(second.ReadString("S", "k" + std::to_string(i), "?"), values[i]) << values[i];
  EXPECT_EQ(second.ReadSections(), (std::vector<std::string>{"S"}));
  // The quoted form is the one the platform's profile functions read the same way.
  EXPECT_NE(qmtest::ReadFile(file).find("k0=\"\"\"x\"\"\"\r\n"), std::string::npos);
}

// Names and values that no reader could give back are refused with a message naming them, and the
// file is left as it was: no injected line, no stray section.
TEST(IniFile, UnrepresentableNamesAndLineBreaksAreRefused) {
  struct Case {
    std::string section, key, value, reason;
  } cases[] = {
      {"CentralServer", "Host", "x\r\n[B]\r\nx=evil", "line break"},
      {"CentralServer", "Host", "x\n[B]", "line break"},
      {"CentralServer", "Host", "x\r[B]", "line break"},
      {"A", "a=b", "v", "'='"},
      {"A", ";a", "v", "';'"},
      {"A", "  [a", "v", "'['"},
      {"A", "", "v", "empty"},
      {"A", " \t ", "v", "empty"},
      {"A", "a\r\nb", "v", "line break"},
      {"a]b", "k", "v", "']'"},
      {"a\nb", "k", "v", "line break"},
      // A NUL byte would make the file one that no 8-bit reader takes (and that the reader here
      // takes for UTF-16 or refuses); the platform's profile functions cannot store one either.
      {"A", "k", std::string("nul\0byte", 8), "NUL"},
      {"A", std::string("n\0k", 3), "v", "NUL"},
      {std::string("s\0", 2), "k", "v", "NUL"},
  };
  for (const auto& mem : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.section + "/" + c.key + "/" + c.value);
      qmtest::TempDir dir;
      const auto file = dir / "q.ini";
      qmtest::WriteFile(file, "[A]\r\nk=1\r\n");
      std::unique_ptr<TCustomIniFile> ini;
      if (mem) ini = std::make_unique<TMemIniFile>(file);
      else ini = std::make_unique<TIniFile>(file);
      try {
        ini->WriteString(c.section, c.key, c.value);
        ADD_FAILURE() << "not refused";
      } catch (const EIniFileException& e) {
        EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find_first_of("\r\n"), std::string::npos) << "one line";
      }
      ini->UpdateFile();
      EXPECT_EQ(qmtest::ReadFile(file), "[A]\r\nk=1\r\n");
      TIniFile reread(file);
      EXPECT_EQ(reread.ReadSections(), (std::vector<std::string>{"A"}));
    }
  }
}

// A lone CR ends a line on reading as it does for the platform's profile functions, so no value
// read ever holds a line break (and every value read can be written back).
TEST(IniFile, LinesEndWithCrLfLfOrCr) {
  qmtest::TempDir dir;
  qmtest::WriteFile(dir / "q.ini", "[A]\rk=1\rj=2\n[B]\r\nx=3\r\r\ny=4");
  TMemIniFile ini(dir / "q.ini");
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(ini.ReadSectionValues("A"), (std::vector<std::string>{"k=1", "j=2"}));
  EXPECT_EQ(ini.ReadSectionValues("B"), (std::vector<std::string>{"x=3", "y=4"}));
  // Every line keeps its own end: a value written again unchanged changes nothing, a changed line
  // keeps its end, and a new line ends as the first line does.
  ini.WriteString("B", "x", ini.ReadString("B", "x", ""));
  ini.UpdateFile();
  EXPECT_EQ(qmtest::ReadFile(dir / "q.ini"), "[A]\rk=1\rj=2\n[B]\r\nx=3\r\r\ny=4");
  ini.WriteString("B", "x", "5");
  ini.WriteString("B", "z", "6");
  ini.UpdateFile();
  EXPECT_EQ(qmtest::ReadFile(dir / "q.ini"), "[A]\rk=1\rj=2\n[B]\r\nx=5\r\r\ny=4\rz=6\r");
}
