// The program's language data: complete, really translated, and consistent with the code.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "lib/localisation/LangData.h"
#include "lib/localisation/MemIni.h"
#include "lib/localisation/lxComp.h"
#include "platform/CodePage.h"
#include "testsupport/TestSupport.h"

namespace {

// Language numbers in these tests run from 1 to 5, so the text of language n is texts[n - 1] and
// English is texts[0].
constexpr int kLanguages = 5;
// The separator ends a text rather than standing between two: five texts carry five separators.
// Entries() steps over it with a fixed 4, its length in bytes.
constexpr const char* kSeparator = "~!@#";

struct Entry {
  std::string section, key;
  std::vector<std::string> texts;
};

// Splits each value at the separators: "a~!@#~!@#c~!@#" gives "a", "" and "c". Empty texts are
// kept, because a text's position is its language. What remains after the last separator must be
// empty; a remainder is reported as a failure of the calling test, and the entry is still
// returned.
std::vector<Entry> Entries() {
  TlxMemIniFile ini("");
  ini.LoadFromBytes(LanguageDataBytes());
  std::vector<Entry> out;
  for (const char* section : {"Strings", "Dialogs", "Captions", "Hints", "CharSets"}) {
    plat::TStringList keys;
    ini.ReadSection(section, keys);
    for (int i = 0; i < keys.Count(); ++i) {
      Entry e{section, keys.Get(i), {}};
      std::string v = ini.ReadString(section, e.key, "");
      for (size_t p; (p = v.find(kSeparator)) != std::string::npos; v.erase(0, p + 4)) e.texts.push_back(v.substr(0, p));
      EXPECT_EQ(v, "") << e.key << ": text after the last separator";
      out.push_back(std::move(e));
    }
  }
  return out;
}

// (key, language) pairs reviewed as equal to English or without the language's script.
bool Reviewed(const std::string& key, int lang) {
  // A pair listed here is excused from both the difference from English and the script check in
  // EveryEntryIsTranslated; directives, encoding and emptiness are still checked. Keys carry their
  // owner, and the numbers are languages 2 to 5.
  static const std::map<std::string, std::set<int>> list = {
      {"TdmLang.IDS_13000", {2}},           {"TdmLang.lblUnitsA", {2, 3, 4, 5}},
      {"TdmLang.lblUnitsV", {2, 3, 4, 5}},  {"TdmLang.lblOhmicValueUnits", {2, 4, 5}},
      {"TdmLang.lblHwDCM", {2, 3, 4, 5}},   {"TdmLang.lblHwPort", {2}},
      {"TdmLang.lblHwTreePC", {2, 4, 5}},   {"TdmLang.lblHwVersionClose", {2, 4}},
      {"TdmLang.lblHwVersionOpen", {2}},    {"TdmLang.Information", {2}},
      {"TdmLang.OK", {2, 5}},               {"TdmLang.IDS_9022", {2, 3, 4, 5}},
      {"TdmLang.IDS_9023", {2, 3, 4, 5}},   {"TdmLang.lblTInitial", {2, 3, 4, 5}},
      {"TdmLang.linkRecharges", {2}},       {"TAboutBox.IDS_400000", {2}},
      {"TFrmAlarm.IDS_104029", {2}},        {"TFrmAlarm.Btn_OK", {2, 5}},
      {"TFrmAlarm.RechargeGroup", {2}},     {"TFrmAlarm.lblRippleUnit", {2, 3, 4, 5}},
      {"TFrmAlarm.lblStringVHighUnit", {2, 3, 4, 5}}, {"TFrmAlarm.lblStringVLowUnit", {2, 3, 4, 5}},        {"TFrm_history.lblFormatDateSpan", {4, 5}},
      {"TFrm_VZGraph.IDS_350005", {4, 5}},  {"TFrm_VZGraph.IDS_350018", {4, 5}},
      {"TFrm_VZGraph.IDS_350021", {4, 5}},  {"TfrmGraphAlarms.IDS_500018", {4, 5}},
      {"TfrmGraphAlarms.IDS_500029", {2, 4, 5}}, {"TfrmGraphAlarms.IDS_500038", {4, 5}},
      {"TDiagnostics_Form.gbPort", {2}}, {"TFrm_history.lblShowing_of", {3, 4, 5}},    {"TAboutGraphBox.OKButton", {2, 5}},
      {"TFrmCommportdlg.OKBtn", {2, 5}},
      {"TFrm_pw_edit.Btn_ok", {2, 5}},      {"TFrmQmDialog.btnOK", {2, 5}},
      {"TAboutBox.OKButton", {2, 5}},      {"TFrm_qmsettings.BtnOk", {2, 5}},
      {"TFrmQMMain.Configuration1", {2}},   {"TFrmQMMain.mnuModbus", {2, 3, 4, 5}},
      // "  %s": a line of a list, indented.
      {"TdmLang.strListed", {2, 3, 4, 5}},
  };
  auto it = list.find(key);
  return it != list.end() && it->second.count(lang);
}

// The format directives of a pattern as (argument number, type), numbered as Format numbers them.
std::multiset<std::pair<int, char>> Directives(const std::string& s) {
  // A multiset of numbered arguments lets a translation change the word order if it numbers its
  // arguments: "%1:s %0:d" equals "%0:d %1:s". Unnumbered, "%s %d" and "%d %s" differ, since
  // argument 0 changes its type.
  std::multiset<std::pair<int, char>> out;
  int next = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // "%%" prints a percent sign and takes no argument, so both characters are passed over.
    if (i + 1 < s.size() && s[i + 1] == '%') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    std::string digits;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) digits += s[j++];
    // Without an explicit number a directive takes the argument after the previous one.
    int index = next;
    // Digits are an argument number only when a colon follows, as in "%1:s". In "%10d" they are a
    // width, so the scan goes back to just after the percent sign and skips them with the flags.
    if (j < s.size() && s[j] == ':' && !digits.empty()) {
      index = std::stoi(digits);
      ++j;
    } else {
      j = i + 1;
    }
    while (j < s.size() && std::strchr("-.0123456789*", s[j])) ++j;
    // The type is compared in lower case, so "%D" matches "%d". A percent sign that ends the text
    // adds nothing.
    if (j < s.size()) out.insert({index, static_cast<char>(std::tolower(static_cast<unsigned char>(s[j])))});
    // Counting goes on from an explicit number: in "%2:s %d" the second directive is argument 3.
    next = index + 1;
    i = j;
  }
  return out;
}

// Counts the marks that underline a letter. "&&" shows as a plain ampersand and does not count:
// "R&&D &x" has one.
int Accelerators(const std::string& s) {
  int n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') continue;
    if (i + 1 < s.size() && s[i + 1] == '&') {
      ++i;
      continue;
    }
    ++n;
  }
  return n;
}

// One character of the language's script is enough, so product names and units may stay in Latin
// letters. Languages 1 and 2 have no branch here and give false; the caller asks only from
// language 3 on.
bool HasScript(const std::string& text, int lang) {
  const std::u16string w = plat::Utf8ToUtf16(text);
  for (char16_t c : w) {
    // The main block of Chinese characters and its extension A.
    const bool han = (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF);
    // Hangul syllables, then the two blocks of single letters.
    const bool hangul = (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F);
    // Hiragana and katakana lie next to each other. Japanese also passes with Chinese characters
    // alone, as many of its short words are written without kana.
    const bool kana = c >= 0x3040 && c <= 0x30FF;
    if ((lang == 3 && han) || (lang == 4 && hangul) || (lang == 5 && (kana || han))) return true;
  }
  return false;
}

// The bytes are tested one by one. The type letter of a directive counts as well, so "%d" has
// letters while "100 %" has none.
bool HasLetters(const std::string& s) {
  for (char c : s)
    if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return false;
}

}  // namespace

// Checks the frame the other tests build on: the byte order mark, the options, the language order
// and the keys of the dialog captions.
TEST(LangData, FileLayout) {
  const std::string_view bytes = LanguageDataBytes();
  // Without three bytes, substr(3) below would throw.
  ASSERT_GE(bytes.size(), 3u);
  EXPECT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_TRUE(plat::IsValidUtf8(bytes.substr(3)));
  TlxMemIniFile ini("");
  ini.LoadFromBytes(bytes);
  EXPECT_EQ(ini.ReadString("OPTIONS", "DELIMITER", ""), kSeparator);
  EXPECT_EQ(ini.ReadString("OPTIONS", "IsUTF8File", ""), "1");
  const char* names[] = {"English", "French", "Chinese", "Korean", "Japanese"};
  for (int i = 0; i < kLanguages; ++i)
    EXPECT_EQ(ini.ReadString("Language names - for internal use only!", "Language_" + std::to_string(i + 1), ""),
              names[i]);
  EXPECT_EQ(ini.ReadString("CharSets", "TdmLang.TdmLang", ""),
            "ANSI_CHARSET~!@#ANSI_CHARSET~!@#GB2312_CHARSET~!@#HANGEUL_CHARSET~!@#SHIFTJIS_CHARSET~!@#");
  // The 15 dialog captions: keyed by the caption table, English as the platform words it.
  std::map<std::string, std::string> dialogs;
  // Keeps only the English text of each dialog caption.
  for (const Entry& e : Entries())
    if (e.section == "Dialogs") dialogs[e.key] = e.texts.empty() ? "" : e.texts[0];
  // The loop below runs over exactly 15 table rows; this count also rules out extra keys in the
  // section, which that loop would not notice.
  ASSERT_EQ(dialogs.size(), 15u);
  for (size_t i = 0; i < 15; ++i) {
    // The key is the caption without its accelerator marks: "&Yes" would give "TdmLang.Yes". A key
    // missing from the data reads as an empty text in the comparison.
    std::string key = "TdmLang.";
    for (char c : DialogCaptionTable()[i])
      if (c != '&') key += c;
    EXPECT_EQ(dialogs[key], DefaultDialogCaptions()[i]) << key;
  }
}

TEST(LangData, EveryEntryIsTranslated) {
  const auto entries = Entries();
  // Without a lower bound, a data file that loaded as empty would pass, as the loop would have
  // nothing to check.
  ASSERT_GT(entries.size(), 100u);
  for (const Entry& e : entries) {
    // This stops the test at the first entry with a wrong count, because the indexing below relies
    // on five texts.
    ASSERT_EQ(e.texts.size(), static_cast<size_t>(kLanguages)) << e.key;
    const std::string& en = e.texts[0];
    for (int lang = 2; lang <= kLanguages; ++lang) {
      const std::string& t = e.texts[static_cast<size_t>(lang - 1)];
      const std::string where = e.key + " language " + std::to_string(lang) + ": " + t;
      if (!en.empty()) {
        EXPECT_FALSE(t.empty()) << where;
      }
      EXPECT_TRUE(plat::IsValidUtf8(t)) << where;
      EXPECT_EQ(Directives(t), Directives(en)) << where;
      // Accelerators are compared by number, not by letter: a translation may mark another
      // character, but not lose or add a mark.
      if (e.section == "Dialogs") {
        EXPECT_EQ(Accelerators(t), Accelerators(en)) << where;
      }
      if (e.section == "CharSets") {
        // A character-set name per language, one of the font character sets.
        EXPECT_EQ(CharsetToName(CharsetFromName(t)), t) << where;
        // Languages may share a character set, as English and French both have ANSI_CHARSET, so
        // the checks for a difference and for the script must not run here.
        continue;
      }
      if (!Reviewed(e.key, lang)) {
        EXPECT_NE(t, en) << where << " (equal to English)";
        // French has no script of its own to look for. A text without letters, such as a number,
        // need not gain any script, but it must still differ from English or be listed in
        // Reviewed.
        if (lang >= 3 && HasLetters(en)) {
          EXPECT_TRUE(HasScript(t, lang)) << where << " (script)";
        }
      }
    }
  }
}

// Every key the program's code names exists in the data. A key is named bare ("lblVoltage": the
// language module's, or a form's through its own translation component) or with its owner
// ("TFrmQMMain.lblNotScanning"); a bare key must exist under some owner, a qualified one under that
// owner. Components' names (SetName) are no keys.
TEST(LangData, EveryKeyOfTheCodeExists) {
  // Holds each key twice, as "TdmLang.OK" and as "OK", so one lookup serves both ways of naming
  // it. A qualified name still has to match its own owner.
  std::set<std::string> known;
  for (const Entry& e : Entries()) {
    if (e.section != "Strings") continue;
    known.insert(e.key);
    const size_t dot = e.key.find('.');
    if (dot != std::string::npos) known.insert(e.key.substr(dot + 1));
  }
  // Matches a whole quoted literal, with the key without its quotes in group 1. A prefix must be
  // followed by a capital: "lblVoltage" is a key, "label" is not. A key with a new prefix is not
  // checked until the prefix is added here. The pattern itself contains a bracket followed by a
  // quote, hence the named raw string delimiter.
  const std::regex literal(
      R"re("((?:T[A-Za-z0-9_]+\.)?(?:IDS_[0-9]+|(?:lbl|dlg|sys|alert|stat|hint|mb|title|err|str|radio|tab|text)[A-Z][A-Za-z0-9_]*))")re");
  int found = 0;
  for (const char* dir : {"core", "link", "net", "control", "app", "ui", "graphs"}) {
    const auto root = qmtest::SourceDir() / dir;
    if (!std::filesystem::exists(root)) continue;
    for (const auto& f : std::filesystem::recursive_directory_iterator(root)) {
      const auto path = f.path().string();
      if (!f.is_regular_file() || path.find("/tests/") != std::string::npos) continue;
      if (f.path().extension() != ".cpp" && f.path().extension() != ".h") continue;
      std::ifstream in(f.path());
      std::stringstream ss;
      ss << in.rdbuf();
      // The iterator refers to this string while it runs, so the text needs a name that outlives
      // the loop.
      const std::string text = ss.str();
      for (std::sregex_iterator it(text.begin(), text.end(), literal), end; it != end; ++it) {
        // A component's name ("lblText") is no key.
        const size_t at = static_cast<size_t>(it->position(0));
        // Position 0 is the opening quote, so the call must stand directly before it. The test for
        // 8 keeps the subtraction from wrapping around near the start of a file.
        if (at >= 8 && text.compare(at - 8, 8, "SetName(") == 0) continue;
        ++found;
        EXPECT_TRUE(known.count((*it)[1])) << (*it)[1] << " in " << path;
      }
    }
  }
  // A scan that finds nothing, after a folder was renamed or the pattern broken, must not pass.
  EXPECT_GT(found, 50);
}
