#include <gtest/gtest.h>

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
  QM_REQUIRE_TOOL("python3");
  qmtest::TempDir dir;
  TIniFile ini(dir / "q.ini");
  ini.WriteString("Program settings", "Minimum length of discharge (in Secs.)", "5");
  ini.WriteString("Program settings", "Ripple hysteresis(V)", "0.000");
  ini.WriteString("CentralServer", "Host", "server.example");
  auto r = qmtest::Run(
      "python3 -c \"import configparser,sys; c=configparser.ConfigParser(interpolation=None); "
      "c.optionxform=str; c.read(sys.argv[1]); "
      "print(c['Program settings']['Minimum length of discharge (in Secs.)'], "
      "c['Program settings']['Ripple hysteresis(V)'], c['CentralServer']['Host'])\" " +
      qmtest::ShellQuote((dir / "q.ini").string()));
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "5 0.000 server.example\n");
}
