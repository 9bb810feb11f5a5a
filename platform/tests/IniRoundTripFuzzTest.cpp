// Round trips of the ini layer and the registry key file under generated and mutated contents:
// every value written reads back as written, every value read can be written and then reads the
// same, and what the layer refuses leaves the file as it was (no injected line or section).

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/IniFile.h"
#include "platform/Registry.h"
#include "testsupport/Fuzz.h"
#include "testsupport/TestSupport.h"

using namespace plat;

namespace {

// Names and values are drawn from the characters that matter to the format.
constexpr std::string_view kNameChars = "abAB =;[]\"'\t\r\n\\#\xC3\xA9";
// The 0xC3 here has no continuation byte after it, so values can hold bytes that are not complete
// UTF-8 and still have to come back unchanged.
constexpr std::string_view kValueChars = "xyXY =;[]\"'\t\r\n\\\xC3";
constexpr std::string_view kSpecials = "\r\n[]=;\"' \t";

// Section and key names are matched after trimming blanks and tabs, without regard to ASCII case.
std::string Norm(std::string_view s) {
  // The text kept is the half-open range [b, e). The first loop stops at e and the second at b, so
  // a name of blanks alone gives an empty string instead of running past either end.
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  std::string out(s.substr(b, e - b));
  // Folds A to Z and nothing else, so " Host\t" becomes "host" while the bytes of a non-ASCII
  // letter pass through as they are.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// A missing file counts as empty, so a refused first write can be compared before and after
// although no file exists yet.
std::string FileOrEmpty(const std::filesystem::path& p) {
  return std::filesystem::exists(p) ? qmtest::ReadFile(p) : std::string();
}

// Everything a reader sees: sections in file order, each with its keys and values.
using Snapshot = std::vector<std::pair<std::string, std::vector<std::string>>>;
// Keys are normalised but section names are kept as spelled, so a changed header shows up in a
// comparison and a changed key case does not. Values come from a lookup by name, not from the line
// itself, so repeated keys such as k=2 and K=3 are recorded with what a caller would get for them.
Snapshot Take(TCustomIniFile& ini) {
  Snapshot out;
  for (const auto& s : ini.ReadSections()) {
    std::vector<std::string> entries;
    for (const auto& k : ini.ReadSection(s)) entries.push_back(Norm(k) + "=" + ini.ReadString(s, k, "?"));
    out.emplace_back(s, std::move(entries));
  }
  return out;
}

// Takes the fixed names by value and adds four random ones to that copy. The generator is passed
// by reference, so successive pools differ while a run with the same seed repeats them.
std::vector<std::string> Pool(std::mt19937& rng, std::string_view chars, std::vector<std::string> fixed) {
  for (int i = 0; i < 4; ++i) fixed.push_back(qmtest::RandomText(rng, chars, 6));
  return fixed;
}

}  // namespace

TEST(IniRoundTripFuzz, GeneratedEntriesReadBackAsWritten) {
  qmtest::FuzzTempFolders inMemory;
  std::mt19937 rng(qmtest::FuzzSeed(41));
  qmtest::TempDir dir;
  int accepted = 0, refused = 0;
  for (int iteration = 0; iteration < 150; ++iteration) {
    const auto file = dir / ("g" + std::to_string(iteration) + ".ini");
    // Iterations 0, 3, 6 and so on use TIniFile, which makes 50 of the 150 files.
    const bool mem = iteration % 3 != 0;  // most files in memory: every disk write is flushed
    std::unique_ptr<TCustomIniFile> ini;
    if (mem) ini = std::make_unique<TMemIniFile>(file);
    else ini = std::make_unique<TIniFile>(file);
    // Both fixed names normalise to "program settings", so entries written under one spelling must
    // land in the same section as those written under the other. "Host" and " host" do the same
    // for keys.
    auto sections = Pool(rng, kNameChars, {"Program settings", "PROGRAM settings "});
    auto keys = Pool(rng, kNameChars, {"Host", " host", "Port"});
    std::map<std::string, std::map<std::string, std::string>> model;
    for (int op = 0; op < 12; ++op) {
      const std::string& s = sections[rng() % sections.size()];
      const std::string& k = keys[rng() % keys.size()];
      if (rng() % 8 == 0) {
        ini->DeleteKey(s, k);
        // The count check keeps operator[] from adding a section that was never written. A section
        // whose last key is deleted stays in the model with no entries, because its header is
        // still expected in the file.
        if (model.count(Norm(s))) model[Norm(s)].erase(Norm(k));
        continue;
      }
      const std::string v = qmtest::RandomText(rng, kValueChars, 10);
      const std::string before = FileOrEmpty(file);
      try {
        ini->WriteString(s, k, v);
        // Reached only when the write did not throw, so the model holds accepted values alone.
        model[Norm(s)][Norm(k)] = v;
        ++accepted;
      } catch (const EIniFileException&) {
        ++refused;
        // The in-memory kind leaves the disk alone until UpdateFile, so comparing the file would
        // prove nothing for it.
        if (!mem) {
          EXPECT_EQ(FileOrEmpty(file), before) << "a refused write changed the file";
        }
      }
    }
    ini->UpdateFile();
    TIniFile back(file);
    std::set<std::string> sectionsRead;
    // insert reports false when two headers normalise to the same name, which means a write added
    // a second section instead of finding the first.
    for (const auto& s : back.ReadSections()) EXPECT_TRUE(sectionsRead.insert(Norm(s)).second) << s;
    std::set<std::string> sectionsWritten;
    for (const auto& [s, entries] : model) {
      sectionsWritten.insert(s);
      std::set<std::string> keysRead;
      for (const auto& k : back.ReadSection(s)) keysRead.insert(Norm(k));
      std::set<std::string> keysWritten;
      for (const auto& [k, v] : entries) {
        keysWritten.insert(k);
        // The default begins with byte 1, which is not among the value characters, so a lost key
        // cannot pass for a stored value.
        EXPECT_EQ(back.ReadString(s, k, "\x01missing"), v) << "[" << s << "] " << k;
      }
      // Comparing the whole sets also catches extra keys, which the value checks above would not
      // notice.
      EXPECT_EQ(keysRead, keysWritten) << "[" << s << "]";
    }
    EXPECT_EQ(sectionsRead, sectionsWritten);
  }
  // Of 1800 operations about one in eight deletes, leaving roughly 1575 writes. These floors fail
  // the test if nearly all writes fall on one side, since the other half would then go untested.
  EXPECT_GT(accepted, 400);
  EXPECT_GT(refused, 400);
}

TEST(IniRoundTripFuzz, MutatedFilesReadTheSameAfterAWrite) {
  qmtest::FuzzTempFolders inMemory;
  std::mt19937 rng(qmtest::FuzzSeed(43));
  const std::vector<std::string> seeds{
      "; comment\r\n[Program settings]\r\nAuto start=1\r\n  Theme = \"Slate Classico\"  \r\n\r\n"
      "[CentralServer]\r\nHost=\"\"\"x\"\"\"\r\nPort=3000\r\nPrefix=' QM '\r\n",
      "[A]\r\nk=1\r\n[B]\r\nk=2\r\nK=3\r\n[a]\r\nz=\"\"\r\n",
      "[HKEY_CURRENT_USER\\Software\\Q]\r\nBMS port=dword:00000003\r\nName=Room A\r\n"};
  qmtest::TempDir dir;
  const auto file = dir / "m.ini";
  for (int iteration = 0; iteration < 800; ++iteration) {
    const std::string text = qmtest::Mutate(seeds[static_cast<size_t>(iteration) % seeds.size()], rng, kSpecials);
    qmtest::WriteFile(file, text);
    TMemIniFile first(file);
    // Must be taken before the write-back below, as it is the reference for the second read.
    const Snapshot read = Take(first);
    for (const auto& s : first.ReadSections())
      for (const auto& k : first.ReadSection(s))
        EXPECT_NO_THROW(first.WriteString(s, k, first.ReadString(s, k, ""))) << "[" << s << "] " << k;
    first.UpdateFile();
    TIniFile second(file);
    ASSERT_EQ(Take(second), read) << "input: " << text;
  }
}

TEST(IniRoundTripFuzz, RegistryKeyFileReadsBackAsWritten) {
  qmtest::FuzzTempFolders inMemory;
  std::mt19937 rng(qmtest::FuzzSeed(47));
  qmtest::TempDir dir;
  // The backslash is left out so that a random segment cannot add a path level by itself; levels
  // come from the separator joined in below.
  constexpr std::string_view kSegmentChars = "abAB ]\r\n\t=;[\"'";
  int opened = 0, refusedKeys = 0, refusedValues = 0;
  for (int iteration = 0; iteration < 40; ++iteration) {
    const auto file = dir / ("r" + std::to_string(iteration) + ".ini");
    std::vector<std::string> paths{"Software\\Q", "software\\q\\Sub"};
    for (int i = 0; i < 4; ++i) {
      std::string seg1 = qmtest::RandomText(rng, kSegmentChars, 4), seg2 = qmtest::RandomText(rng, kSegmentChars, 4);
      // An empty segment is replaced by x or y, so no path has a doubled or trailing separator.
      paths.push_back("Software\\" + (seg1.empty() ? "x" : seg1) + (rng() % 2 ? "\\" + (seg2.empty() ? "y" : seg2) : ""));
    }
    auto names = Pool(rng, kNameChars, {"BMS port", "Name"});
    // isInt tells which of the other two fields holds the value; a later write of the other type
    // replaces the whole record.
    struct Stored {
      bool isInt;
      std::string text;
      int32_t number;
    };
    std::map<std::string, std::map<std::string, Stored>> model;
    // Holds opened keys even when both of their writes were refused. The model lacks those, yet
    // their sections are legitimate in the final check.
    std::set<std::string> created;
    {
      TRegistry reg(RootKey::HKEY_CURRENT_USER, file);
      for (int op = 0; op < 8; ++op) {
        const std::string path = paths[rng() % paths.size()];
        std::string before = FileOrEmpty(file);
        if (!reg.OpenKey("\\" + path, true)) {
          ++refusedKeys;
          EXPECT_FALSE(reg.LastErrorMsg().empty());
          EXPECT_EQ(FileOrEmpty(file), before) << "a refused key changed the file";
          continue;
        }
        ++opened;
        created.insert(Norm(path));
        for (int w = 0; w < 2; ++w) {
          const std::string& name = names[rng() % names.size()];
          // Taken again for each write, because opening the key or the previous write may have
          // changed the file.
          before = FileOrEmpty(file);
          try {
            if (rng() % 3 == 0) {
              // The cast covers the full 32-bit range, negatives included: 0xFFFFFFFF becomes -1.
              auto number = static_cast<int32_t>(rng());
              reg.WriteInteger(name, number);
              model[Norm(path)][Norm(name)] = {true, {}, number};
            } else {
              std::string value = qmtest::RandomText(rng, kValueChars, 8);
              reg.WriteString(name, value);
              model[Norm(path)][Norm(name)] = {false, value, 0};
            }
          } catch (const ERegistryException&) {
            ++refusedValues;
            EXPECT_EQ(FileOrEmpty(file), before) << "a refused value changed the file";
          }
        }
      }
    }
    TRegistry back(RootKey::HKEY_CURRENT_USER, file);
    for (const auto& [path, values] : model) {
      ASSERT_TRUE(back.OpenKeyReadOnly("\\" + path)) << path;
      std::set<std::string> namesRead, namesWritten;
      for (const auto& n : back.GetValueNames()) namesRead.insert(Norm(n));
      for (const auto& [name, stored] : values) {
        namesWritten.insert(name);
        if (stored.isInt) {
          EXPECT_EQ(back.ReadInteger(name), stored.number) << path << " " << name;
        } else {
          EXPECT_EQ(back.ReadString(name), stored.text) << path << " " << name;
        }
      }
      EXPECT_EQ(namesRead, namesWritten) << path;
    }
    // Only keys that were opened have sections: nothing was injected.
    TIniFile keyFile(file);
    // Dropping the 18 characters of the root prefix turns "hkey_current_user\software\q" into
    // "software\q", the form stored in created. A section name shorter than the prefix makes
    // substr throw, which also fails the test.
    for (const auto& section : keyFile.ReadSections())
      EXPECT_EQ(created.count(Norm(section).substr(std::string_view("hkey_current_user\\").size())), 1u)
          << section;
  }
  // The 40 rounds of 8 attempts give 320 opens, split between opened and refusedKeys.
  EXPECT_GT(opened, 100);
  EXPECT_GT(refusedKeys, 30);
  EXPECT_GT(refusedValues, 30);
}

TEST(IniRoundTripFuzz, MutatedRegistryValuesReadTheSameAfterAWrite) {
  qmtest::FuzzTempFolders inMemory;
  std::mt19937 rng(qmtest::FuzzSeed(53));
  const std::string seed =
      "[HKEY_CURRENT_USER\\Software\\Q]\r\nBMS port=dword:00000003\r\nName=\"\" Room A \"\"\r\n"
      "[HKEY_CURRENT_USER\\Software\\Q\\Sub]\r\nx=1\r\n";
  qmtest::TempDir dir;
  const auto file = dir / "registry.ini";
  const std::string root = "HKEY_CURRENT_USER\\";
  for (int iteration = 0; iteration < 250; ++iteration) {
    qmtest::WriteFile(file, qmtest::Mutate(seed, rng, kSpecials));
    // Key path as written in the file -> value name -> value.
    std::map<std::string, std::map<std::string, std::string>> read;
    std::set<std::string> keysSeen;
    {
      TRegistry reg(RootKey::HKEY_CURRENT_USER, file);
      for (const auto& section : TIniFile(file).ReadSections()) {
        // rfind with position 0 is a prefix test, so sections outside this root are skipped
        // whatever the case of their letters.
        if (Norm(section).rfind(Norm(root), 0) != 0) continue;
        const std::string path = section.substr(root.size());
        // Only sections that name their key as the registry writes it (no doubled separators).
        if (!reg.OpenKey("\\" + path, false) || reg.CurrentPath() != path) continue;
        if (!keysSeen.insert(Norm(path)).second) continue;  // a repeated section: the first holds the key
        for (const auto& name : reg.GetValueNames()) {
          std::string value = reg.ReadString(name);
          // emplace keeps the first value when a name repeats within a key.
          read[path].emplace(Norm(name), value);
          // Writing back while the walk goes on means that damage to an entry already read shows
          // up in the second pass.
          EXPECT_NO_THROW(reg.WriteString(name, value)) << path << " " << name;
        }
      }
    }
    // A fresh object, so the values compared come from the file and not from the state of the one
    // that wrote them.
    TRegistry back(RootKey::HKEY_CURRENT_USER, file);
    for (const auto& [path, values] : read) {
      ASSERT_TRUE(back.OpenKeyReadOnly("\\" + path)) << path;
      for (const auto& [name, value] : values) EXPECT_EQ(back.ReadString(name), value) << path << " " << name;
    }
  }
}
