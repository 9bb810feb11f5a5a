/*
 * Turns a key with nested arguments, or a plain text, into a sentence in English, in the language
 * shown or in a numbered one. Render picks the pattern, falls back to English and then to the key
 * itself, and renders the arguments the same way before it formats them in. The built-in texts
 * come from a table made on first use, so English can be had before the language module exists.
 */
#include "core/base/OperatorText.h"

#include <map>
#include <mutex>

#include "core/base/dmLanguage.h"
#include "lib/localisation/LangData.h"
#include "lib/localisation/MemIni.h"
#include "platform/Format.h"

namespace {

constexpr std::string_view kSeparator = "~!@#";

// The "TdmLang" texts of the built-in data, each in its five languages, read once.
const std::map<std::string, std::vector<std::string>>& BuiltIn() {
  static const std::map<std::string, std::vector<std::string>> table = [] {
    std::map<std::string, std::vector<std::string>> texts;
    TlxMemIniFile ini("");
    ini.LoadFromBytes(LanguageDataBytes());
    plat::TStringList keys;
    ini.ReadSection("Strings", keys);
    for (int i = 0; i < keys.Count(); ++i) {
      const std::string key = keys.Get(i);
      if (key.rfind("TdmLang.", 0) != 0) continue;
      std::string value = ini.ReadString("Strings", key, "");
      std::vector<std::string> languages;
      // A text counts only when a separator follows it: "a~!@#b~!@#" gives "a" and "b", and
      // anything behind the last separator is dropped.
      for (size_t at; (at = value.find(kSeparator)) != std::string::npos; value.erase(0, at + kSeparator.size()))
        languages.push_back(value.substr(0, at));
      // 8 is the length of "TdmLang.", so the table is searched by the key without that prefix.
      texts.emplace(key.substr(8), std::move(languages));
    }
    return texts;
  }();
  return table;
}

}  // namespace

std::string BuiltInLanguageText(const std::string& aKey, int aLanguage) {
  const auto& table = BuiltIn();
  const auto found = table.find(aKey);
  // Languages count from 1; an unknown key or a number out of range gives an empty text, which
  // Render takes as the sign to fall back.
  if (found == table.end() || aLanguage < 1 || aLanguage > static_cast<int>(found->second.size())) return {};
  return found->second[static_cast<size_t>(aLanguage - 1)];
}

TOperatorText::TOperatorText(std::string aKey, std::vector<TOperatorText> aArgs)
    : fKey(std::move(aKey)), fArgs(std::move(aArgs)) {}

TOperatorText TOperatorText::Plain(std::string aText) {
  TOperatorText t;
  t.fPlain = std::move(aText);
  return t;
}

std::string TOperatorText::English() const { return Render(TWhere::English, 1); }
std::string TOperatorText::Shown() const { return Render(TWhere::Shown, 0); }
std::string TOperatorText::In(int aLanguage) const { return Render(TWhere::Language, aLanguage); }

std::string TOperatorText::Render(TWhere aWhere, int aLanguage) const {
  // A plain text skips the formatting, so a percent sign in it stays as it is.
  if (fKey.empty()) return fPlain;
  std::string english = BuiltInLanguageText(fKey, 1);
  if (TdmLang::Instance()) GetLangText(fKey, true, english);
  std::string pattern;
  switch (aWhere) {
    case TWhere::English: pattern = english; break;
    case TWhere::Shown:
      pattern = english;
      GetLangText(fKey, false, pattern);
      break;
    case TWhere::Language: pattern = BuiltInLanguageText(fKey, aLanguage); break;
  }
  // A key without a text shows itself, so that a missing one is seen (and a test finds it).
  if (english.empty()) english = fKey;
  // This must follow the line above: with no text at all, the pattern then becomes the key and not
  // an empty string.
  if (pattern.empty()) pattern = english;
  std::vector<std::string> texts;
  texts.reserve(fArgs.size());
  for (const TOperatorText& a : fArgs) texts.push_back(a.Render(aWhere, aLanguage));
  std::vector<plat::FormatArg> args;
  args.reserve(texts.size());
  for (const std::string& t : texts) args.emplace_back(t);
  try {
    return plat::FormatV(pattern, args);
  } catch (const std::exception&) {
    // A translation whose directives do not fit: the English text, which the data's test keeps right.
    try {
      return plat::FormatV(english, args);
    } catch (const std::exception&) {
      // The last resort keeps the directives unfilled, so the notice is still told.
      return english;
    }
  }
}
