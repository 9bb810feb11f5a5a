/*
 * Checks an in-memory INI store from parsing through typed reads and edits to files saved in
 * several encodings. Content tests build the store from text with FromText and compare the sorted
 * text that Dump returns, so a change in order or line ends shows up. File tests work in a
 * temporary folder, and the round trips open a second store on the saved path to judge the file by
 * a fresh read.
 */
#include <gtest/gtest.h>

#include <random>

#include "lib/localisation/MemIni.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "testsupport/Fuzz.h"
#include "testsupport/TestSupport.h"

namespace {

constexpr char kPython[] = "/usr/bin/python3";

std::unique_ptr<TlxMemIniFile> FromText(const std::string& text) {
  auto ini = std::make_unique<TlxMemIniFile>("");
  plat::TStringList lines;
  lines.SetText(text);
  ini->SetStrings(lines);
  return ini;
}

std::string Dump(const TlxMemIniFile& ini) {
  plat::TStringList out;
  ini.GetStrings(out);
  return out.Text();
}

}  // namespace

// A field counts only when a delimiter closes it, and index 0 is the text before the first one. So
// "ID" alone has no field 0, and a negative index gives an empty text.
TEST(MemIni, DelimitedFields) {
  struct Case {
    std::string text;
    int index;
    std::string field;
  } cases[] = {
      {"ID\1a\1b", 2, ""},      // the text after the last delimiter is no field
      {"ID\1a\1b", 1, "a"},
      {"ID\1a\1b", 0, "ID"},
      {"ID\1a\1b\1", 2, "b"},
      {"ID\1\1b\1", 1, ""},
      {"ID", 0, ""},
      {"ID\1a\1", -1, ""},
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetDelimitedField(c.text, '\1', c.index), c.field) << c.index;
  EXPECT_EQ(GetDelimitedFieldW(u"K\u0001\u00e9t\u00e9\u0001", u'\u0001', 1), u"\u00e9t\u00e9");
  EXPECT_EQ(TextPosition("b", "abc"), 2);
  EXPECT_EQ(TextPosition("x", "abc"), 0);
}

TEST(MemIni, RepeatedKeysAndWrites) {
  // Both lines stay in the store, the later one in front. The write replaces only the entry a read
  // finds, so 2 becomes 3 while the older a=1 survives in the dump.
  auto ini = FromText("[S]\na=1\na=2\n");
  EXPECT_EQ(ini->ReadString("S", "a", "?"), "2") << "the key added last is found first";
  ini->WriteString("S", "a", "3");
  EXPECT_EQ(Dump(*ini), "[S]\r\na=3\r\na=1\r\n\r\n");
  EXPECT_EQ(ini->ReadString("s", "A", "?"), "3") << "sections and keys ignore case";

  // The '=' inside the key is not escaped: the pair amounts to b=c=d, so it reads back as key b
  // with value c=d.
  ini->WriteString("S", "b=c", "d");
  EXPECT_EQ(ini->ReadString("S", "b", "?"), "c=d") << "the key ends at the first '='";
  EXPECT_EQ(ini->ReadString("S", "b=c", "?"), "?");
}

TEST(MemIni, ParsingKeepsFirstSectionAndBlanks) {
  // The line before the first header belongs to no section and is lost. [a] matches [A], so z=2 is
  // dropped, while [] opens a section with an empty name. That leaves two sections.
  auto ini = FromText("lost=1\n;comment\n[A]\n x = y \n\n[a]\nz=2\n[]\ne=\nnoequals\n");
  EXPECT_EQ(ini->ReadString("A", " x ", "?"), " y ") << "no white space is removed";
  EXPECT_EQ(ini->ReadString("A", "z", "?"), "?") << "a repeated section's keys are dropped";
  EXPECT_EQ(ini->ReadString("", "e", "?"), "");
  EXPECT_EQ(ini->ReadString("", "noequals", "?"), "");
  EXPECT_FALSE(ini->ValueExists("", "lost"));
  EXPECT_TRUE(ini->SectionExists("a"));
  EXPECT_FALSE(ini->SectionExists("B"));
  plat::TStringList sections;
  ini->ReadSections(sections);
  EXPECT_EQ(sections.Count(), 2);
}

TEST(MemIni, OrderIgnoresCaseAndFollowsTheLocale) {
  // Sorting by byte value would put É and Ä, whose UTF-8 bytes lie above the ASCII letters, after
  // Zeta and B. Here É must fall between beta and Zeta, and Ä between a and B.
  auto ini = FromText("[Zeta]\nk=1\n[alpha]\nk=1\n[Émile]\nk=1\n[beta]\nB=2\na=1\nÄx=3\n");
  EXPECT_EQ(Dump(*ini),
            "[alpha]\r\nk=1\r\n\r\n[beta]\r\na=1\r\nÄx=3\r\nB=2\r\n\r\n[Émile]\r\nk=1\r\n\r\n[Zeta]\r\nk=1\r\n\r\n");
  plat::TStringList keys, values;
  ini->ReadSection("beta", keys);
  ini->ReadSectionValues("beta", values);
  ASSERT_EQ(keys.Count(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ini->ReadString("beta", keys.Get(i), ""), values.Get(i));
}

TEST(MemIni, TypedReads) {
  // Hexadecimal needs a 0x or $ mark: 1F without one is not a number, nor is 0x without digits, so
  // both give the default.
  auto ini = FromText("[S]\nhex=0x1F\ndollar=$1F\nbad=1F\nyes=yes\none=1\nzero=0\nneg=-7\nf=2.5\nd=3/4/2021\nx=0x\n");
  struct Case {
    const char* key;
    int32_t value;
  } ints[] = {{"hex", 31}, {"dollar", 31}, {"bad", -1}, {"neg", -7}, {"missing", -1}, {"x", -1}};
  for (const auto& c : ints) EXPECT_EQ(ini->ReadInteger("S", c.key, -1), c.value) << c.key;
  // The text yes is not a number, so the default decides; two opposite defaults prove it was not
  // read as true.
  EXPECT_TRUE(ini->ReadBool("S", "yes", true));
  EXPECT_FALSE(ini->ReadBool("S", "yes", false));
  EXPECT_TRUE(ini->ReadBool("S", "one", false));
  EXPECT_FALSE(ini->ReadBool("S", "zero", true));
  EXPECT_DOUBLE_EQ(ini->ReadFloat("S", "f", 0), 2.5);
  EXPECT_DOUBLE_EQ(ini->ReadFloat("S", "yes", 9), 9);
  EXPECT_EQ(plat::DateToStr(ini->ReadDate("S", "d", plat::TDateTime{})), "03/4/2021");
  ini->WriteBool("S", "w", true);
  ini->WriteInteger("S", "i", -12);
  ini->WriteFloat("S", "g", 0.25);
  EXPECT_EQ(ini->ReadString("S", "w", ""), "1");
  EXPECT_EQ(ini->ReadString("S", "i", ""), "-12");
  EXPECT_EQ(ini->ReadString("S", "g", ""), "0.25");
}

TEST(MemIni, EraseAndDeleteMarkChanged) {
  auto ini = FromText("[A]\nk=1\nk=2\n");
  ini->Changed = false;
  ini->EraseSection("nope");
  EXPECT_FALSE(ini->Changed);
  // One delete removes one entry, the k=2 found first, which brings k=1 back into view.
  ini->DeleteKey("A", "k");
  EXPECT_TRUE(ini->Changed);
  EXPECT_EQ(ini->ReadString("A", "k", ""), "1");
  ini->EraseSection("a");
  EXPECT_FALSE(ini->SectionExists("A"));
}

TEST(MemIni, FileEncodings) {
  qmtest::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"ansi", "[S]\r\nk=caf\xE9\r\n"},
      {"utf8", "\xEF\xBB\xBF[S]\r\nk=caf\xC3\xA9\r\n"},
      {"utf16le", std::string("\xFF\xFE[\0S\0]\0\r\0\n\0k\0=\0c\0a\0f\0\xE9\0", 24)},
      {"utf16be", std::string("\xFE\xFF\0[\0S\0]\0\r\0\n\0k\0=\0c\0a\0f\0\xE9", 24)},
  };
  // Bytes without a mark are read in the ANSI code page, where E9 is é; the marks select UTF-8 or
  // one of the UTF-16 byte orders. Loading alone must not set Changed.
  for (const auto& c : cases) {
    qmtest::WriteFile(dir / c.name, c.bytes);
    TlxMemIniFile ini((dir / c.name).string());
    EXPECT_EQ(ini.ReadString("S", "k", ""), "caf\xC3\xA9") << c.name;
    EXPECT_FALSE(ini.Changed);
  }
  TlxMemIniFile missing((dir / "none").string());
  EXPECT_FALSE(missing.SectionExists("S"));
}

// What UpdateFile writes reads back the same, and Python's configparser sees the same keys.
TEST(MemIni, UpdateFileRoundTripAndPython) {
  QM_REQUIRE_TOOL("/usr/bin/python3");
  qmtest::TempDir dir;
  struct Case {
    const char* name;
    std::string value;
    bool bom;
  } cases[] = {{"western.ini", "café 25°C", false}, {"chinese.ini", "电池电压", true}};
  for (const auto& c : cases) {
    const std::string path = (dir / c.name).string();
    {
      TlxMemIniFile ini(path);
      ini.WriteString("Strings", "TdmLang.IDS_1", c.value);
      ini.WriteString("Strings", "TdmLang.IDS_2", "a~!@#b~!@#");
      ini.WriteString("OPTIONS", "DELIMITER", "~!@#");
      ini.UpdateFile();
      EXPECT_FALSE(ini.Changed);
    }
    const std::string bytes = qmtest::ReadFile(path);
    // Text that fits the ANSI code page is saved without a mark; Chinese does not fit, so that
    // file must be UTF-8 with one.
    EXPECT_EQ(bytes.rfind("\xEF\xBB\xBF", 0) == 0, c.bom) << c.name;
    TlxMemIniFile back(path);
    EXPECT_EQ(back.ReadString("Strings", "TdmLang.IDS_1", ""), c.value);

    // The script turns off what would make Python see other keys or values: lower-casing of names,
    // ':' as a delimiter, '#' comments and interpolation.
    const std::string script =
        "import configparser,sys\n"
        "p=configparser.RawConfigParser(delimiters=('=',),comment_prefixes=(';',),strict=False,"
        "interpolation=None)\np.optionxform=str\n"
        "enc='utf-8-sig' if open(sys.argv[1],'rb').read(3)==b'\\xef\\xbb\\xbf' else 'cp1252'\n"
        "p.read(sys.argv[1],encoding=enc)\n"
        "for s in p.sections():\n  for k,v in p.items(s):\n    print(s+'|'+k+'|'+v)\n";
    qmtest::WriteFile(dir / "read.py", script);
    const auto r = qmtest::Run(std::string(kPython) + " " + qmtest::ShellQuote((dir / "read.py").string()) +
                               " " + qmtest::ShellQuote(path));
    ASSERT_EQ(r.exitCode, 0);
    // Python prints in file order and this list follows the store's order, so the comparison also
    // checks the order of the written file.
    std::string expected;
    plat::TStringList sections, keys;
    back.ReadSections(sections);
    for (int s = 0; s < sections.Count(); ++s) {
      back.ReadSection(sections.Get(s), keys);
      for (int k = 0; k < keys.Count(); ++k)
        expected += sections.Get(s) + "|" + keys.Get(k) + "|" + back.ReadString(sections.Get(s), keys.Get(k), "") + "\n";
    }
    EXPECT_EQ(r.output, expected) << c.name;
  }
}

TEST(MemIni, UpdateFileFailureKeepsChanged) {
  qmtest::TempDir dir;
  TlxMemIniFile ini((dir / "no" / "such" / "x.ini").string());
  // The parent folders do not exist, so the save must fail, and Changed stays true because the
  // edit is still only in memory.
  ini.WriteString("S", "k", "v");
  EXPECT_THROW(ini.UpdateFile(), plat::EFileError);
  EXPECT_TRUE(ini.Changed);
}

// Damaged files never crash the reader, and what it read writes back to the same content.
TEST(MemIni, FuzzedFilesReadAndRoundTrip) {
  qmtest::FuzzTempFolders tmp;
  qmtest::TempDir dir;
  std::mt19937 rng(qmtest::FuzzSeed(4110));
  const std::string seed = "\xEF\xBB\xBF\r\n[OPTIONS]\r\nDELIMITER=~!@#\r\n\r\n[Strings]\r\nTdmLang.IDS_1=OK~!@#\xE5\xA5\xBD~!@#\r\n";
  for (int i = 0; i < 300; ++i) {
    const std::string bytes = qmtest::Mutate(seed, rng, "[]=;\r\n\xEF\xBB\xBF\xFF\xFE");
    TlxMemIniFile ini("");
    ini.LoadFromBytes(bytes);
    const std::string first = Dump(ini);
    const std::string path = (dir / "f.ini").string();
    // From the second round on, the previous file is still at this path. Rename must not read it
    // in, or the content would no longer match first.
    ini.Rename(path, false);
    ini.UpdateFile();
    TlxMemIniFile back(path);
    EXPECT_EQ(Dump(back), first) << i;
  }
}
