// The per-string settings file: finding and creating string elements, the value forms, backups,
// damaged files kept aside, the layout an independent XML reader sees, and a seeded fuzz test of
// the loader.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <regex>

#include "core/base/Log.h"
#include "core/files/uXConfig.h"
#include "platform/Clock.h"
#include "testsupport/TestSupport.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// These tests drive the settings class through the path a program takes: a file is put in a
// temporary home folder, constructing a TXConfig loads it, string elements are looked up or
// created, SetValue changes them in memory, and Save writes the document back. Results are checked
// at each end of that path: as compact XML of the root element, as exact bytes on disk, as files
// set aside with the extension .bad, and as log text. Loading happens in the constructor, so the
// file must be in place before a TXConfig is declared.
const std::string kDeclaration = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";

// The example string of the file format: battery 1, string 2.
const std::string kExample = kDeclaration +
                             "\r\n<system>\r\n"
                             "  <battery number=\"1\">\r\n"
                             "    <string number=\"2\" rechargeLimit=\"13\">\r\n"
                             "      <stringVoltage lowLimit=\"52.800\" highLimit=\"57.600\" />\r\n"
                             "      <rippleVoltage highLimit=\"0.5\" />\r\n"
                             "      <thermal enabled=\"false\">\r\n"
                             "        <limits voltage=\"2.300\" temperature=\"45.000\" />\r\n"
                             "      </thermal>\r\n"
                             "    </string>\r\n"
                             "  </battery>\r\n"
                             "</system>";

// A program folder with the log.
class XConfigTest : public ::testing::Test {
 protected:
  // The destructor body takes the manager out again while log still exists, because members are
  // destroyed only after that body has run.
  XConfigTest() { SetLogManager(&log); }
  ~XConfigTest() override { SetLogManager(nullptr); }

  // The path that a TXConfig built without arguments loads and saves in these tests.
  fs::path File() const { return home / "batconfig.xcfg"; }
  std::string LogText() const { return qmtest::ReadFile(log.GetLogFileName(plat::Now())); }
  // The files set aside, by name.
  std::vector<fs::path> SetAside() const {
    // Directory iteration has no defined order, so the list is sorted to make indexes into it
    // repeatable.
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(home.path()))
      if (e.path().extension() == ".bad") found.push_back(e.path());
    std::sort(found.begin(), found.end());
    return found;
  }
  // Gives the element without the declaration and without indentation; a document with no settings
  // reads "<system/>".
  std::string RootXml(TXConfig& c) const { return c.Document()->DocumentElement()->GetXML(); }

  // Declared before log, so the folder is there before the log manager is built and outlasts it.
  qmtest::ScopedHome home;
  TLogfile_manager log;
};

// A failed ASSERT returns only from this helper, so the calling test goes on. A missing tool
// therefore fails the test instead of skipping it.
void RequireTool(const std::string& tool) {
  ASSERT_TRUE(qmtest::HaveTool(tool)) << tool << " is needed to check the file (scripts/install-deps)";
}

// A plain search looks through every battery element with the number, while a creating call
// settles on the first one. With string 2 under the second element of battery 1, the search finds
// it there, but with create set a new string 2 is added to the first element and the other one
// stays.
TEST_F(XConfigTest, FindStringNodeSearchesAndCreates) {
  const std::string twoBatteriesOfOne =
      R"(<system><battery number="1"><string number="1"/></battery><battery number="1"><string number="2"/></battery></system>)";
  // The number "x" matches no battery that is asked for, and the element must come through
  // unchanged.
  const std::string oneTwo = R"(<system><battery number="1"><string number="1"/></battery><battery number="x"/></system>)";
  const struct {
    const char* name;
    // An empty text stands for no file at all, not for a file of no bytes.
    std::string file;
    int batt, str;
    bool create, found;
    std::string after;
  } cases[] = {
      {"no battery 3", oneTwo, 3, 1, false, false, oneTwo.substr(0)},
      {"battery 3 appended", oneTwo, 3, 1, true, true,
       R"(<system><battery number="1"><string number="1"/></battery><battery number="x"/><battery number="3"><string number="1"/></battery></system>)"},
      {"string appended to its battery", oneTwo, 1, 4, true, true,
       R"(<system><battery number="1"><string number="1"/><string number="4"/></battery><battery number="x"/></system>)"},
      {"second battery element searched", twoBatteriesOfOne, 1, 2, false, true, twoBatteriesOfOne},
      {"first battery element takes the new string", twoBatteriesOfOne, 1, 2, true, true,
       R"(<system><battery number="1"><string number="1"/><string number="2"/></battery><battery number="1"><string number="2"/></battery></system>)"},
      {"no file", "", 2, 3, true, true, R"(<system><battery number="2"><string number="3"/></battery></system>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty file would count as damaged and be set aside, which the check after the loop rules
    // out.
    if (c.file.empty()) fs::remove(File());
    else qmtest::WriteFile(File(), c.file);
    TXConfig config;
    const xmldom::IXMLNodePtr node = config.FindStringNode(c.batt, c.str, c.create);
    EXPECT_EQ(node != nullptr, c.found);
    if (node) {
      EXPECT_EQ(node->GetAttribute("number"), std::to_string(c.str));
    }
    // Compared for failed searches too: without create, a miss must not leave a new battery or
    // string element behind.
    EXPECT_EQ(RootXml(config), c.after);
  }
  EXPECT_TRUE(SetAside().empty());
}

// The attribute decides the form. The recharge limit becomes a whole number with halves going up
// (12.5 gives 13, where rounding to even would give 12), the ripple limit keeps only the digits it
// needs, and the other numbers get three decimals.
TEST_F(XConfigTest, ValuesAreWrittenInTheirForms) {
  const struct {
    TXStringAttribute attribute;
    double value;
    const char *path, *text;
  } numbers[] = {
      {saRechargeLimit, 12.5, "@rechargeLimit", "13"},
      {saRechargeLimit, 12.4, "@rechargeLimit", "12"},
      {saRippleHighLimit, 0.25, "rippleVoltage/@highLimit", "0.25"},
      {saRippleHighLimit, 0.5, "rippleVoltage/@highLimit", "0.5"},
      {saHighStringVAlarm, 57.6, "stringVoltage/@highLimit", "57.600"},
      {saLowStringVAlarm, 52.8, "stringVoltage/@lowLimit", "52.800"},
      {saThermalVoltage, 2.3, "thermal/limits/@voltage", "2.300"},
      {saThermalTemperature, 45, "thermal/limits/@temperature", "45.000"},
  };
  for (const auto& c : numbers) {
    SCOPED_TRACE(c.path + std::string(" ") + c.text);
    TXConfig config;
    // No file exists here, so this call also creates battery 1 and string 2.
    TXStringNode* node = config.GetStringNode(1, 2);
    ASSERT_NE(node, nullptr);
    node->SetValue(c.attribute, c.value);
    const xmldom::IXMLNodePtr attr = node->Node()->SelectSingleNode(c.path);
    ASSERT_NE(attr, nullptr);
    EXPECT_EQ(attr->NodeValue(), c.text);
  }
  // Writing under "thermal" makes both of its elements; missing children go last.
  TXConfig config;
  TXStringNode* node = config.GetStringNode(1, 1);
  // An unrelated child goes in first so that the expected text shows "thermal" placed behind it.
  // Its "limits" element is empty because no voltage or temperature was set.
  node->Node()->AddChild("other");
  node->SetValue(saThermalEnabled, true);
  EXPECT_EQ(node->Node()->GetXML(), R"(<string number="1"><other/><thermal enabled="true"><limits/></thermal></string>)");
}

// The type of the literal picks the overload: 1.0 goes to the one for numbers, true or false to
// the one for switches. The number in the message is the attribute's enum value.
TEST_F(XConfigTest, WrongAttributeKindsAreRefused) {
  TXConfig config;
  TXStringNode& node = *config.GetStringNode(1, 1);
  const struct {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { node.SetValue(saNone, 1.0); }, "Cannot set TXStringAttribute of type: 0"},
      {[&] { node.SetValue(saThermalEnabled, 1.0); }, "Cannot set TXStringAttribute of type: 5"},
      {[&] { node.SetValue(saRechargeLimit, true); }, "Cannot set TXStringAttribute of type: 3"},
      {[&] { node.SetValue(saNone, false); }, "Cannot set TXStringAttribute of type: 0"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.message;
    } catch (const EXConfig& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // The kind has to be checked before any element is made; otherwise a refused call would leave an
  // empty child such as "thermal" here.
  EXPECT_EQ(node.Node()->GetXML(), R"(<string number="1"/>)");
}

TEST(TXConfig, AttributeTextsConvertWithDefaults) {
  // A switch in every usual spelling; what is none is no side at all ("1", "yes" and "true " used to
  // read as off).
  const struct {
    const char* text;
    // An empty optional means neither on nor off, so a caller can tell an unreadable switch from
    // one that is off.
    std::optional<bool> expected;
  } flags[] = {{"TRUE", true},     {"true", true},  {"true ", true}, {"yes", true},        {" On ", true},
               {"1", true},        {"\t1\n", true}, {"no", false},   {"0", false},         {"off", false},
               {"False", false},   {"", std::nullopt}, {"maybe", std::nullopt}, {"2", std::nullopt},
               {"tru", std::nullopt}, {"yes please", std::nullopt}};
  for (const auto& c : flags) EXPECT_EQ(TXConfig::AsBool(c.text), c.expected) << c.text;
  const struct {
    const char* text;
    // The default 7 equals none of the parsed values, so falling back cannot be mistaken for
    // reading. "1,5" falls back because only a point is taken as the decimal sign.
    double expected;
  } floats[] = {{"", 7}, {"abc", 7}, {"2.5", 2.5}, {" 2.5 ", 2.5}, {"1,5", 7}, {"-0.25", -0.25}};
  for (const auto& c : floats) EXPECT_EQ(TXConfig::AsFloat(c.text, 7), c.expected) << c.text;
  const struct {
    const char* text;
    // The whole text must be an integer: "12x" and "1.0" give the default, and so does
    // 99999999999, which does not fit a 32-bit int.
    int expected;
  } ints[] = {{"", -1}, {"12", 12}, {"12x", -1}, {"1.0", -1}, {"99999999999", -1}};
  for (const auto& c : ints) EXPECT_EQ(TXConfig::AsInt(c.text, -1), c.expected) << c.text;
  EXPECT_EQ(TXConfig::ToStr(57.6), "57.600");
  EXPECT_EQ(TXConfig::ToStr(false), "false");
}

TEST_F(XConfigTest, BackupReplacesAnOlderBackup) {
  EXPECT_EQ(TXConfig::Backup(), brNotNeeded);
  EXPECT_FALSE(fs::exists(TXConfig::GetBackupFilename()));
  EXPECT_FALSE(fs::exists(File()));

  // Found without regard to case, as the original platform did.
  qmtest::WriteFile(home / "BatConfig.XCFG", kExample);
  // The backup name is the name found on disk plus ".bak", so it keeps that spelling.
  qmtest::WriteFile(home / "BatConfig.XCFG.bak", "old");
  EXPECT_EQ(TXConfig::GetFilename(), home / "BatConfig.XCFG");
  EXPECT_EQ(TXConfig::Backup(), brSuccess);
  EXPECT_EQ(qmtest::ReadFile(home / "BatConfig.XCFG.bak"), kExample);
  // Backup moves the file instead of copying it. That is why the second call finds nothing to do
  // and leaves the backup it made in place.
  EXPECT_FALSE(fs::exists(home / "BatConfig.XCFG"));
  EXPECT_EQ(TXConfig::Backup(), brNotNeeded);
}

// Written and loaded again, every value reads back, and a second save gives the same bytes.
TEST_F(XConfigTest, RoundTripKeepsEveryValue) {
  {
    TXConfig config;
    for (int s = 1; s <= 2; ++s) {
      // The values survive their written forms: recharge limits are whole (11 and 12), the others
      // need at most three decimals. A value such as 10.5 for the recharge limit would not read
      // back equal.
      TXStringNode& node = *config.GetStringNode(3, s);
      node.SetValue(saLowStringVAlarm, 52.8 + s);
      node.SetValue(saHighStringVAlarm, 57.6 + s);
      node.SetValue(saRechargeLimit, 10.0 + s);
      node.SetValue(saRippleHighLimit, 0.125 * s);
      node.SetValue(saThermalEnabled, s == 1);
      node.SetValue(saThermalVoltage, 2.25 + s);
      node.SetValue(saThermalTemperature, 40.5 + s);
    }
    config.Save();
  }
  const std::string saved = qmtest::ReadFile(File());
  TXConfig config;
  for (int s = 1; s <= 2; ++s) {
    // Searches without create, so a string lost in saving shows as null instead of being made
    // anew.
    const xmldom::IXMLNodePtr node = config.FindStringNode(3, s, false);
    ASSERT_NE(node, nullptr);
    // No stored value is negative, so -1 marks a text that could not be read.
    auto number = [&](const char* path) { return TXConfig::AsFloat(node->SelectSingleNode(path)->NodeValue(), -1); };
    EXPECT_DOUBLE_EQ(number("stringVoltage/@lowLimit"), 52.8 + s);
    EXPECT_DOUBLE_EQ(number("stringVoltage/@highLimit"), 57.6 + s);
    EXPECT_DOUBLE_EQ(number("@rechargeLimit"), 10.0 + s);
    EXPECT_DOUBLE_EQ(number("rippleVoltage/@highLimit"), 0.125 * s);
    EXPECT_EQ(TXConfig::AsBool(node->SelectSingleNode("thermal/@enabled")->NodeValue()), s == 1);
    EXPECT_DOUBLE_EQ(number("thermal/limits/@voltage"), 2.25 + s);
    EXPECT_DOUBLE_EQ(number("thermal/limits/@temperature"), 40.5 + s);
  }
  config.Save();
  EXPECT_EQ(qmtest::ReadFile(File()), saved);
}

// What independent readers see: a valid document that starts with the declaration, CR LF line
// ends, two blanks per level, no byte-order mark.
TEST_F(XConfigTest, WrittenFileIsPlainIndentedXml) {
  RequireTool("xmllint");
  {
    TXConfig config;
    TXStringNode& node = *config.GetStringNode(1, 2);
    // The calls follow the order of the example text. Missing children are appended last, so
    // setting the ripple limit before the string voltages would swap those elements and change the
    // bytes.
    node.SetValue(saRechargeLimit, 13.0);
    node.SetValue(saLowStringVAlarm, 52.8);
    node.SetValue(saHighStringVAlarm, 57.6);
    node.SetValue(saRippleHighLimit, 0.5);
    node.SetValue(saThermalEnabled, false);
    node.SetValue(saThermalVoltage, 2.3);
    node.SetValue(saThermalTemperature, 45.0);
    config.Save();
  }
  const std::string bytes = qmtest::ReadFile(File());
  EXPECT_EQ(bytes, kExample);
  // Searching backwards from position 0 can match only at the very start, so a byte-order mark
  // before the declaration would fail this.
  EXPECT_EQ(bytes.rfind(kDeclaration + "\r\n", 0), 0u);
  for (size_t at = bytes.find('\n'); at != std::string::npos; at = bytes.find('\n', at + 1))
    EXPECT_EQ(bytes[at - 1], '\r') << "a line end without CR at " << at;
  EXPECT_EQ(qmtest::Run("xmllint --noout " + qmtest::ShellQuote(File().string())).exitCode, 0);
  // xmllint's own indented form of the file has the same lines.
  std::string formatted = qmtest::Run("xmllint --format " + qmtest::ShellQuote(File().string())).output;
  std::string ours = bytes.substr(bytes.find("<system>"));
  // Evens out the two differences in style, CR before LF and the blank before "/>". The comparison
  // is for a substring because xmllint also prints a declaration and a final line end.
  for (std::string* s : {&formatted, &ours}) {
    s->erase(std::remove(s->begin(), s->end(), '\r'), s->end());
    for (size_t at; (at = s->find(" />")) != std::string::npos;) s->replace(at, 3, "/>");
  }
  EXPECT_THAT(formatted, HasSubstr(ours));
}

// A file that does not parse, is empty, or is someone else's XML is never overwritten: it is kept
// aside byte for byte, the log says where and why, and the next save writes a valid file.
TEST_F(XConfigTest, DamagedFilesAreKeptAside) {
  RequireTool("xmllint");
  std::string binary(512, '\0');
  // The fixed seed gives the same 512 bytes on every run.
  std::mt19937 random(7);
  for (char& c : binary) c = static_cast<char>(random());
  const struct {
    const char* name;
    std::string bytes;
    const char* logged;
  } cases[] = {
      {"truncated", kExample.substr(0, kExample.find("stringVoltage") + 20), "does not parse at line 5 (Element was not closed.)"},
      {"cut after a line", kExample.substr(0, kExample.find("<rippleVoltage")),
       "does not parse at line 6 (The following tags were not closed: system, battery, string.)"},
      {"unquoted attribute", "<system>\r\n  <battery number=\"1\">\r\n    <string number=2/>\r\n", "does not parse at line 3 ("},
      {"binary", binary, "Per-string settings"},
      {"empty", "", "holds no document element"},
      {"blanks", " \r\n\t", "holds no document element"},
      {"another root", kDeclaration + "<config><battery number=\"1\"/></config>",
       "has the document element \"config\" instead of \"system\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left, so that exactly one file is expected and its name needs
    // nothing beyond the time stamp to be unique.
    for (const fs::path& f : SetAside()) fs::remove(f);
    qmtest::WriteFile(File(), c.bytes);
    {
      TXConfig config;
      EXPECT_EQ(RootXml(config), "<system/>");
      const std::vector<fs::path> aside = SetAside();
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_TRUE(std::regex_match(aside[0].filename().string(), std::regex(R"(batconfig\.xcfg\.\d{8}-\d{6}\.bad)")))
          << aside[0];
      EXPECT_EQ(qmtest::ReadFile(aside[0]), c.bytes);
      EXPECT_FALSE(fs::exists(File()));
      EXPECT_THAT(LogText(), HasSubstr(c.logged));
      EXPECT_THAT(LogText(), HasSubstr("kept as " + aside[0].string()));
      config.GetStringNode(1, 1)->SetValue(saRechargeLimit, 12.0);
      config.Save();
    }
    EXPECT_EQ(qmtest::Run("xmllint --noout " + qmtest::ShellQuote(File().string())).exitCode, 0);
    // Saving and checking must not set another file aside.
    EXPECT_EQ(SetAside().size(), 1u);
  }
}

TEST_F(XConfigTest, SetAsideNamesDoNotReplaceEachOther) {
  qmtest::WriteFile(File(), "<broken");
  { TXConfig config; }
  // This follows within moments, usually in the same second, so the time stamp alone would not
  // keep the two names apart.
  qmtest::WriteFile(File(), "<broken again");
  { TXConfig config; }
  const std::vector<fs::path> aside = SetAside();
  ASSERT_EQ(aside.size(), 2u);
  EXPECT_NE(qmtest::ReadFile(aside[0]), qmtest::ReadFile(aside[1]));
}

// A damaged file that cannot be moved aside (here: the aside name is too long for the file system)
// stays as it is, and Save refuses with the reason.
TEST_F(XConfigTest, SaveRefusesWhenTheDamagedFileCannotBeMovedAside) {
  // The name has 245 characters, within the usual limit of 255 bytes. Setting it aside adds a
  // stamp and ".bad", 20 more, and 265 is too long.
  const fs::path file = home / (std::string(240, 'x') + ".xcfg");
  qmtest::WriteFile(file, "<system><battery");
  TXConfig config(file);
  // Changing values in memory still works after the failed move; only Save refuses.
  config.GetStringNode(1, 1)->SetValue(saRechargeLimit, 1.0);
  try {
    config.Save();
    ADD_FAILURE() << "saved over the damaged file";
  } catch (const EXConfig& e) {
    EXPECT_THAT(e.what(), HasSubstr("could not be moved aside"));
    EXPECT_THAT(e.what(), HasSubstr("does not parse at line 1 ("));
  }
  EXPECT_EQ(qmtest::ReadFile(file), "<system><battery");
  EXPECT_THAT(LogText(), HasSubstr("they are not applied and not saved"));
}

// Mutated files, seeded and bounded: whatever the bytes, the loader either keeps the file (it is a
// settings document) or keeps it aside unchanged, and what it then saves loads again cleanly.
TEST_F(XConfigTest, FuzzedFilesAreKeptOrSetAsideAndTheNextSaveLoads) {
  std::mt19937 random(20240314);
  // Fragments that upset a parser in different ways: stray markup, a character reference beyond
  // Unicode, half of a UTF-8 sequence, and a second battery element.
  const std::string pieces[] = {"<", ">", "\"", "/>", "</string>", "&#99999999;", "<!--", "<?x ", "]]>", "\xC3",
                                "\xFF\xFE", "number=\"", "\r\n", "<battery number=\"1\">", "&amp;"};
  for (int i = 0; i < 300; ++i) {
    std::string bytes = kExample;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the length, which allows appending. Adding 1 also avoids a
      // remainder by zero once an earlier edit has emptied the text.
      const size_t at = random() % (bytes.size() + 1);
      switch (random() % 4) {
        case 0: bytes.resize(at); break;
        case 1: bytes.insert(at, pieces[random() % std::size(pieces)]); break;
        // Guarded because the position may be one past the last character; insert and erase accept
        // that position, indexing for a write does not.
        case 2: if (at < bytes.size()) bytes[at] = static_cast<char>(random()); break;
        default: bytes.erase(at, random() % 16); break;
      }
    }
    SCOPED_TRACE("iteration " + std::to_string(i));
    for (const fs::path& f : SetAside()) fs::remove(f);
    qmtest::WriteFile(File(), bytes);
    {
      TXConfig config;
      const std::vector<fs::path> aside = SetAside();
      // Nothing set aside means the mutated text was accepted, and then loading must not have
      // rewritten the file.
      if (aside.empty()) {
        EXPECT_EQ(qmtest::ReadFile(File()), bytes);
        EXPECT_EQ(config.Document()->DocumentElement()->NodeName(), "system");
      } else {
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(qmtest::ReadFile(aside[0]), bytes);
      }
      // Done for both outcomes: the value goes into the kept document or into the fresh one, and
      // is read back below as "2.500".
      config.GetStringNode(1, 2)->SetValue(saThermalVoltage, 2.5);
      config.Save();
    }
    TXConfig again;
    EXPECT_TRUE(SetAside().size() <= 1u);
    const xmldom::IXMLNodePtr node = again.FindStringNode(1, 2, false);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->SelectSingleNode("thermal/limits/@voltage")->NodeValue(), "2.500");
  }
}

}  // namespace
