#pragma once
// Whether a line the window shows is made of the language file's texts of one language: the line is
// one of the message texts of that language with each directive (%s, %d, %.3f, "%1:s" ...) filled
// by a text that is itself such a line, a number, a date or a time, or one of the data the test
// names (a file's path, a key or a value as the operator wrote it, a battery's name). An English
// text shown in the French window matches nothing, so a line that did not go through the language
// file is found, also when it stands inside another.
//
// Header only: the tests that use it link the core, which holds the language data.

#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/localisation/LangData.h"
#include "lib/localisation/MemIni.h"

namespace qmtest {

class LanguageLines {
 public:
  // The texts of language aLanguage (1 English ... 5 Japanese) of every owner in "Strings".
  LanguageLines(int aLanguage, std::vector<std::string> aData) : fData(aData.begin(), aData.end()) {
    TlxMemIniFile ini("");
    ini.LoadFromBytes(LanguageDataBytes());
    plat::TStringList keys;
    ini.ReadSection("Strings", keys);
    for (int i = 0; i < keys.Count(); ++i) {
      std::string value = ini.ReadString("Strings", keys.Get(i), "");
      std::vector<std::string> texts;
      for (size_t at; (at = value.find("~!@#")) != std::string::npos; value.erase(0, at + 4))
        texts.push_back(value.substr(0, at));
      if (static_cast<int>(texts.size()) < aLanguage) continue;
      // A line break inside a text is kept as U+0019 U+001A.
      std::string text;
      for (size_t c = 0; c < texts[static_cast<size_t>(aLanguage - 1)].size(); ++c) {
        const std::string& t = texts[static_cast<size_t>(aLanguage - 1)];
        if (t.compare(c, 2, "\x19\x1A") == 0) {
          text += "\r\n";
          ++c;
        } else {
          text += t[c];
        }
      }
      if (!text.empty()) fPatterns.push_back(Split(text));
      fTexts[keys.Get(i)] = text;
    }
  }

  // True when aLine is made of the language's texts and the data. A line the window stamps with its
  // time (" @ hh:nn:ss" after the text) is checked without the stamp.
  bool Matches(const std::string& aLine) {
    static const std::regex stamp(R"((.*) @ [0-9]{2}:[0-9]{2}:[0-9]{2})");
    std::smatch m;
    if (std::regex_match(aLine, m, stamp)) return Made(m[1].str());
    return Made(aLine);
  }
  // The text of a key ("TFrmQMMain.IDS_20180") in the language.
  std::string Text(const std::string& aKey) const {
    const auto found = fTexts.find(aKey);
    return found == fTexts.end() ? std::string() : found->second;
  }

 private:
  struct Pattern {
    std::vector<std::string> literals;  // one more than the directives
  };

  static Pattern Split(const std::string& aText) {
    static const std::regex directive(R"(%(?:[0-9]+:)?-?[0-9]*(?:\.[0-9]+)?[sdfgxue])");
    Pattern p;
    std::string literal;
    for (size_t i = 0; i < aText.size(); ++i) {
      if (aText[i] == '%' && i + 1 < aText.size() && aText[i + 1] == '%') {
        literal += '%';
        ++i;
        continue;
      }
      std::smatch m;
      const std::string rest = aText.substr(i);
      if (aText[i] == '%' && std::regex_search(rest, m, directive) && m.position(0) == 0) {
        p.literals.push_back(literal);
        literal.clear();
        i += static_cast<size_t>(m.length(0)) - 1;
        continue;
      }
      literal += aText[i];
    }
    p.literals.push_back(literal);
    return p;
  }

  bool Data(const std::string& aText) const {
    static const std::regex number(R"(-?[0-9]+(\.[0-9]+)?|[0-9]{1,2}/[0-9]{1,2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2})");
    return fData.count(aText) > 0 || std::regex_match(aText, number);
  }

  bool Made(const std::string& aText) {
    if (const auto known = fMade.find(aText); known != fMade.end()) return known->second;
    fMade[aText] = false;  // a text never stands inside itself
    bool made = Data(aText);
    for (size_t p = 0; !made && p < fPatterns.size(); ++p) made = Fits(fPatterns[p], 0, aText, 0);
    fMade[aText] = made;
    return made;
  }

  // Whether aText from aAt is the pattern's literals from aLiteral on with their arguments.
  bool Fits(const Pattern& aPattern, size_t aLiteral, const std::string& aText, size_t aAt) {
    const std::string& literal = aPattern.literals[aLiteral];
    if (aText.compare(aAt, literal.size(), literal) != 0) return false;
    const size_t from = aAt + literal.size();
    if (aLiteral + 1 == aPattern.literals.size()) return from == aText.size();
    // A pattern that is a directive and nothing else would match any text: an argument is shorter
    // than the text it stands in.
    const bool bare = aPattern.literals.size() == 2 && aPattern.literals[0].empty() && aPattern.literals[1].empty();
    if (bare) return false;
    const std::string& next = aPattern.literals[aLiteral + 1];
    // The last directive with nothing after it takes the rest.
    if (next.empty() && aLiteral + 2 == aPattern.literals.size())
      return aText.size() > from && aText.size() - from < aText.size() && Made(aText.substr(from));
    for (size_t end = from; end <= aText.size(); ++end) {
      if (!next.empty()) {
        end = aText.find(next, end);
        if (end == std::string::npos) return false;
      }
      if (end > from && end - from < aText.size() && Made(aText.substr(from, end - from)) &&
          Fits(aPattern, aLiteral + 1, aText, end))
        return true;
    }
    return false;
  }

  std::set<std::string> fData;
  std::vector<Pattern> fPatterns;
  std::map<std::string, std::string> fTexts;
  std::map<std::string, bool> fMade;
};

}  // namespace qmtest
