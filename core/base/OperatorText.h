#pragma once
// A line the operator reads: a key of the language file ("strSettingRefused", looked up as the
// language module's, "TdmLang.<key>") with its arguments, each a plain text (a file's name, a key
// as written, a number) or another such line. It is said in English where the program speaks
// English (the log, the console, the API) and in the operator's language in the window, at the
// moment it is shown, so a line that stands in the window follows a language switch.
//
// Threads: a value; English and Shown read the language module's immutable snapshot and may be
// called on any thread. Without the module (tests of the layers below the window) English is the
// built-in language data's English column.

#include <string>
#include <vector>

class TOperatorText {
 public:
  TOperatorText() = default;
  // The language file's text of aKey, its directives (each "%s") filled with aArgs in order.
  TOperatorText(std::string aKey, std::vector<TOperatorText> aArgs);
  explicit TOperatorText(std::string aKey) : TOperatorText(std::move(aKey), {}) {}
  // Text shown as it is in every language: what the operator or a file wrote, a name, a number.
  static TOperatorText Plain(std::string aText);

  std::string English() const;
  // In the active language of the language module (English when the key has no text there).
  std::string Shown() const;
  // In language aLanguage (1 English ... 5 Japanese) of the built-in data, for tests and tools.
  std::string In(int aLanguage) const;

  bool Empty() const { return fKey.empty() && fPlain.empty(); }
  const std::string& Key() const { return fKey; }
  bool operator==(const TOperatorText&) const = default;

 private:
  enum class TWhere { English, Shown, Language };
  std::string Render(TWhere aWhere, int aLanguage) const;
  std::string fKey;    // empty: fPlain as it is
  std::string fPlain;
  std::vector<TOperatorText> fArgs;
};

// Shorthands: a line of a key, and a plain argument.
inline TOperatorText Said(std::string aKey, std::vector<TOperatorText> aArgs = {}) {
  return TOperatorText(std::move(aKey), std::move(aArgs));
}
inline TOperatorText AsIs(std::string aText) { return TOperatorText::Plain(std::move(aText)); }

// The built-in language data's text of a "TdmLang" key in language aLanguage (1 to 5); empty when
// there is none.
std::string BuiltInLanguageText(const std::string& aKey, int aLanguage);
