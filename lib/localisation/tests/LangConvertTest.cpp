// The language converter on sound and on damaged files: a sound file gives the bytes it always gave,
// and a damaged one ends, through lxtool, with a file or with a message naming what is wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "lib/localisation/LangData.h"
#include "lib/localisation/lxComp.h"
#include "lib/localisation/lxConvert.h"
#include "platform/CodePage.h"
#include "testsupport/Fuzz.h"
#include "testsupport/TestSupport.h"

namespace {

// Where two byte strings first differ, for a message; "none" when they are equal.
std::string FirstDifference(const std::string& a, const std::string& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  if (i == a.size() && i == b.size()) return "none";
  return "at byte " + std::to_string(i) + " of " + std::to_string(a.size()) + " and " + std::to_string(b.size());
}

// A byte as messages spell it out: \xFD.
std::string Spelled(char byte) {
  static const char* digits = "0123456789ABCDEF";
  const auto u = static_cast<unsigned char>(byte);
  return std::string("\\x") + digits[u >> 4] + digits[u & 15];
}

}  // namespace

// A component holding a language name that is not UTF-8 (a damaged binary file leaves such a
// name as it was stored) writes a UTF-8 file whose texts read back as they were written: the name
// becomes U+FFFD, the file stays the UTF-8 it says it is, and its size stays that of its texts.
TEST(TextFile, ANameThatIsNotUtf8LeavesTheTextsAsTheyAre) {
  const std::string line = "TfrmX\1Cells\1\xC3\x89l\xC3\xA9ments\1\xE5\x8D\x95\xE4\xBD\x93\1";
  TlxFormStandIn owner("TfrmX");
  auto* c = new TlxLang(&owner);  // owned by the stand-in
  plat::TStringList names;
  for (const char* n : {"English", "French", "C\xFDinese"}) names.Add(n);
  c->SetLangNames(&names);
  c->StoreAsUTF8 = true;
  c->Captions()->Add(line);
  std::string file;
  c->SaveAllToStream(file, "~!@#");
  EXPECT_TRUE(plat::IsValidUtf8(file));
  ASSERT_LT(file.size(), 1024u);
  TlxFormStandIn again("TfrmX");
  auto* back = new TlxLang(&again);
  back->LoadAllFromStream(file, true, true);
  ASSERT_EQ(back->Captions()->Count(), 1);
  EXPECT_EQ(back->Captions()->Get(0), line);
  ASSERT_EQ(back->LangNames()->Count(), 3);
  EXPECT_EQ(back->LangNames()->Get(2), "C\xEF\xBF\xBDinese");
}

// Files that the converter made before it wrote each owner class once (tests/data: the program's
// own data for five of its forms, forms of every list kind in UTF-8, a file in the languages' code
// pages): each converts to the same bytes in both directions.
TEST(LanguageConversion, SoundFilesGiveTheBytesTheyAlwaysGave) {
  const std::filesystem::path data = qmtest::SourceDir() / "lib/localisation/tests/data";
  for (const std::string name : {"program", "forms", "ansi"}) {
    SCOPED_TRACE(name);
    const std::string text = qmtest::ReadFile(data / (name + ".lang"));
    const std::string lxb = qmtest::ReadFile(data / (name + ".lxb"));
    ASSERT_FALSE(text.empty());
    ASSERT_FALSE(lxb.empty());
    EXPECT_EQ(FirstDifference(TextFileToBinary(text), lxb), "none");
    EXPECT_EQ(FirstDifference(BinaryFileToText(lxb), text), "none");
  }
}

// The program's language data, converted to binary and damaged, and the text itself damaged: lxtool
// converts each, under a limit far above what a file of its size needs (the limit only ends a
// conversion that would not end; it measures nothing), into a file of a size in proportion, or
// refuses with one line that names what is wrong and writes nothing.
TEST(LanguageConversion, DamagedFilesEndWithAFileOrAMessage) {
  const std::filesystem::path tool = qmtest::BinaryDir() / "tools/lxtool/lxtool";
  ASSERT_TRUE(std::filesystem::exists(tool)) << tool;
  QM_REQUIRE_TOOL("timeout");
  const std::string text(LanguageDataBytes());
  const std::string lxb = TextFileToBinary(text);

  struct Damaged {
    std::string what;
    std::string file;
    bool binary;
    std::string refusal;  // a part of the message, when the damage decides it
  };
  std::vector<Damaged> files;
  // A byte of one entry's language name that is no UTF-8 any more: the name went into the text
  // file as it was, its reader took the whole file for ANSI and encoded every text of it once
  // more, and the writer read it back for each list of each owner class, doubling it each time.
  const size_t name = lxb.find("Chinese", lxb.size() / 4);
  ASSERT_NE(name, std::string::npos);
  for (const char byte : {'\xFD', '\xC3', '\x88'}) {
    std::string f = lxb;
    f[name + 1] = byte;
    files.push_back({"a language name holding the byte " + Spelled(byte), f, true,
                     "the name of language 3 \"C" + Spelled(byte) + "inese\" is not UTF-8 text"});
  }
  // Every entry of the directory pointing at the first entry's stream: read once for each, a
  // directory of thousands of entries would have one stream read thousands of times.
  {
    std::string f = lxb;
    const size_t count = static_cast<uint8_t>(f[42]) | static_cast<uint8_t>(f[43]) << 8;
    size_t at = 46 + (static_cast<uint8_t>(f[44]) | static_cast<uint8_t>(f[45]) << 8);
    std::string first;
    for (size_t i = 0; i < count; ++i) {
      at += 2 + (static_cast<uint8_t>(f[at]) | static_cast<uint8_t>(f[at + 1]) << 8);
      if (i == 0) first = f.substr(at, 4);
      f.replace(at, 4, first);
      at += 4;
    }
    files.push_back({"every entry at the first entry's stream", f, true, "lies inside the entry"});
  }
  qmtest::FuzzTempFolders inMemory;
  std::mt19937 rng(qmtest::FuzzSeed(9703));
  for (int i = 0; i < 12; ++i)
    files.push_back({"binary mutation " + std::to_string(i), qmtest::Mutate(lxb, rng, "\x01\x14\xFF\x80\0"), true, ""});
  for (int i = 0; i < 12; ++i)
    files.push_back({"text mutation " + std::to_string(i), qmtest::Mutate(text, rng, "[]=.;\r\n\x19\x1A\xC3~"), false, ""});

  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(qmtest::Scaled(std::chrono::seconds(60)));
  qmtest::TempDir dir;
  int converted = 0, refused = 0;
  for (const Damaged& d : files) {
    SCOPED_TRACE(d.what);
    const std::filesystem::path in = dir / "in", out = dir / "out";
    std::filesystem::remove(out);
    qmtest::WriteFile(in, d.file);
    const auto r = qmtest::Run("timeout -s KILL " + std::to_string(limit.count()) + " " + qmtest::ShellQuote(tool.string()) +
                               (d.binary ? " to-text " : " to-lxb ") + in.string() + " " + out.string() + " 2>&1");
    ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 1)
        << "lxtool ended with " << r.exitCode << " (137: it did not end within " << limit.count() << " s): " << r.output;
    if (r.exitCode == 0) {
      ++converted;
      EXPECT_TRUE(d.refusal.empty()) << "converted";
      EXPECT_LE(std::filesystem::file_size(out), 4 * d.file.size());
      continue;
    }
    ++refused;
    EXPECT_FALSE(std::filesystem::exists(out));
    // One line naming what is wrong, its damaged bytes spelled out.
    ASSERT_GT(r.output.size(), std::string("lxtool: \n").size()) << r.output;
    EXPECT_EQ(r.output.rfind("lxtool: ", 0), 0u) << r.output;
    EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << r.output;
    EXPECT_TRUE(plat::IsValidUtf8(r.output)) << r.output;
    EXPECT_EQ(std::count_if(r.output.begin(), r.output.end(), [](char c) { return (c >= 0 && c < 0x20) || c == 0x7F; }), 1)
        << r.output;
    EXPECT_NE(r.output.find(d.refusal), std::string::npos) << r.output;
  }
  // The damage is neither too tame nor too wild: both outcomes occur.
  EXPECT_GT(converted, 2);
  EXPECT_GT(refused, 6);
}
