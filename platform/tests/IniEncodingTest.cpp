// quellmark.ini as an older installation's editor saved it: UTF-16 in either byte order, with or
// without its byte-order mark, UTF-8 with its mark, 8-bit text with any line ends. Each is read in
// its encoding and written back in it, byte for byte where nothing changed; a file that is in none
// of them is said and never written over.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "platform/IniFile.h"
#include "testsupport/Fuzz.h"
#include "testsupport/TestSupport.h"
#include "testsupport/Utf16Text.h"

using namespace plat;

namespace {

// A file as an operator keeps it: a comment, blanks around '=', a quoted value, a name in French
// and one in Chinese (U+4E2D outside Latin-1, U+1F50B outside the Basic Multilingual Plane).
const std::string kText =
    "; batterie \xC3\xA9tag\xC3\xA8re \xE4\xB8\xAD \xF0\x9F\x94\x8B\r\n"
    "[Program settings]\r\n"
    "Auto start = 1\r\n"
    "Voltage sensitivity=3\r\n"
    "Theme=\"Ardoise \xC3\xA9\"\r\n"
    "\r\n"
    "[Scan frequency settings]\r\n"
    "Voltage=0\r\n"
    "[Modbus]\r\n"
    "Enabled=1\r\n";

using qmtest::Utf16Bytes;

struct TEncodingCase {
  const char* name;
  TIniEncoding encoding;
  std::string (*bytes)(const std::string&);
};

const TEncodingCase kCases[] = {
    {"UTF-16 LE with its mark", TIniEncoding::Utf16LEBom, [](const std::string& t) { return Utf16Bytes(t, false, true); }},
    {"UTF-16 LE without a mark", TIniEncoding::Utf16LE, [](const std::string& t) { return Utf16Bytes(t, false, false); }},
    {"UTF-16 BE with its mark", TIniEncoding::Utf16BEBom, [](const std::string& t) { return Utf16Bytes(t, true, true); }},
    {"UTF-16 BE without a mark", TIniEncoding::Utf16BE, [](const std::string& t) { return Utf16Bytes(t, true, false); }},
    {"UTF-8 with its mark", TIniEncoding::Utf8Bom, [](const std::string& t) { return "\xEF\xBB\xBF" + t; }},
    {"8-bit text", TIniEncoding::Bytes, [](const std::string& t) { return t; }},
};

}  // namespace

TEST(IniEncoding, EachEncodingIsReadAndWrittenBackInItselfByteForByteWhereNothingChanged) {
  for (const TEncodingCase& c : kCases) {
    SCOPED_TRACE(c.name);
    qmtest::TempDir dir;
    const auto file = dir / "quellmark.ini";
    const std::string original = c.bytes(kText);
    qmtest::WriteFile(file, original);
    {
      TMemIniFile ini(file);
      EXPECT_EQ(ini.Unreadable(), "");
      EXPECT_EQ(ini.Encoding(), c.encoding);
      EXPECT_EQ(ini.ReadInteger("Program settings", "Voltage sensitivity", 5), 3);
      EXPECT_TRUE(ini.ReadBool("PROGRAM SETTINGS", "auto start", false));
      EXPECT_EQ(ini.ReadString("Program settings", "Theme", ""), "Ardoise \xC3\xA9");
      EXPECT_EQ(ini.ReadInteger("Scan frequency settings", "Voltage", 1), 0);
      // The stop writes every key again: the values it read change nothing.
      ini.WriteBool("Program settings", "Auto start", true);
      ini.WriteInteger("Program settings", "Voltage sensitivity", 3);
      ini.WriteString("Program settings", "Theme", "Ardoise \xC3\xA9");
      ini.WriteBool("Modbus", "Enabled", true);
      ini.UpdateFile();
    }
    EXPECT_EQ(qmtest::ReadFile(file), original);
    // A changed value and a new key: those lines change, in the file's encoding, nothing else.
    {
      TIniFile ini(file);
      ini.WriteInteger("Program settings", "Voltage sensitivity", 4);
      ini.WriteInteger("HTTP", "Port", 8080);
    }
    std::string changed = kText;
    changed.replace(changed.find("Voltage sensitivity=3"), 21, "Voltage sensitivity=4");
    changed += "[HTTP]\r\nPort=8080\r\n";
    EXPECT_EQ(qmtest::ReadFile(file), c.bytes(changed));
    TIniFile back(file);
    EXPECT_EQ(back.ReadInteger("Program settings", "Voltage sensitivity", 5), 4);
    EXPECT_EQ(back.ReadInteger("HTTP", "Port", 80), 8080);
  }
}

// What the reader cannot take is said, reads as no setting, and is never written over, by either
// kind of ini object.
TEST(IniEncoding, AFileInNoEncodingTheReaderTakesIsSaidAndNeverWrittenOver) {
  const std::string utf16 = Utf16Bytes(kText, false, true);
  const struct {
    const char* name;
    std::string bytes;
    const char* why;
  } cases[] = {
      {"UTF-16 cut in half a character", utf16.substr(0, utf16.size() - 1), "half a character"},
      {"UTF-16 with half of a pair", utf16 + std::string("\x3D\xD8\x0D\x00", 4), "half of a character pair"},
      {"NUL bytes in 8-bit text", std::string("[Program settings]\r\nAuto start=1\0\0\0\r\n", 37), "NUL bytes"},
      {"NUL bytes and an odd length", std::string("[A]\r\nk=1\0\r\n", 11), "odd number of bytes"},
  };
  for (const auto& c : cases) {
    for (const bool mem : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (mem ? " (in memory)" : ""));
      qmtest::TempDir dir;
      const auto file = dir / "quellmark.ini";
      qmtest::WriteFile(file, c.bytes);
      std::unique_ptr<TCustomIniFile> ini;
      if (mem) ini = std::make_unique<TMemIniFile>(file);
      else ini = std::make_unique<TIniFile>(file);
      EXPECT_NE(ini->Unreadable().find(c.why), std::string::npos) << ini->Unreadable();
      EXPECT_EQ(ini->ReadInteger("Program settings", "Voltage sensitivity", 5), 5);
      try {
        ini->WriteInteger("Program settings", "Voltage sensitivity", 5);
        ADD_FAILURE() << "written over";
      } catch (const EIniFileException& e) {
        EXPECT_NE(std::string(e.what()).find("not written over"), std::string::npos) << e.what();
      }
      ini->DeleteKey("Program settings", "Auto start");
      ini->UpdateFile();
      EXPECT_EQ(qmtest::ReadFile(file), c.bytes);
    }
  }
}

// The reader's choice of encoding under generated files in every encoding and mutated bytes: a file
// it takes is written back unchanged byte for byte, a generated one in the encoding it was made in;
// one it does not take says why. Nothing crashes.
TEST(IniEncoding, FuzzedEncodingsAreTakenAsMadeAndWrittenBackUnchanged) {
  std::mt19937 rng(qmtest::FuzzSeed(133));
  // Whole characters, so that every generated text is one an editor could save as UTF-16.
  const std::string kChars[] = {"a", "b", "=", "[", "]", " ", ";", "\"", "\r", "\xC3\xA9", "\xE4\xB8\xAD",
                                "\xF0\x9F\x94\x8B"};
  int taken = 0, refused = 0;
  for (int iteration = 0; iteration < 600; ++iteration) {
    // Lines of ASCII keys with some text around them, as an ini file holds.
    std::string text;
    const int lines = 1 + static_cast<int>(rng() % 6);
    for (int l = 0; l < lines; ++l) {
      std::string value;
      for (int n = static_cast<int>(rng() % 7); n > 0; --n) value += kChars[rng() % std::size(kChars)];
      text += rng() % 3 == 0 ? "[Section " + std::to_string(l) + "]" : "Key" + std::to_string(l) + "=" + value;
      text += rng() % 4 == 0 ? "\n" : "\r\n";
    }
    const TEncodingCase& c = kCases[rng() % std::size(kCases)];
    const std::string made = c.bytes(text);
    IniDocument doc;
    std::string why;
    ASSERT_TRUE(doc.Load(made, &why)) << c.name << ": " << why;
    EXPECT_EQ(doc.Encoding(), c.encoding) << c.name;
    EXPECT_EQ(doc.Bytes(), made) << c.name;
    const std::string mutated = qmtest::Mutate(made, rng);
    IniDocument other;
    if (other.Load(mutated, &why)) {
      ++taken;
      EXPECT_EQ(other.Bytes(), mutated) << "mutated " << c.name;
    } else {
      ++refused;
      EXPECT_FALSE(why.empty());
      EXPECT_EQ(other.Bytes(), "");
    }
  }
  EXPECT_GT(taken, 50);
  EXPECT_GT(refused, 50);
}
