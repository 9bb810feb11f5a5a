/*
 * Builds the texts that name a field in a message, and refuses an entry by showing such a text and
 * returning the operator to the field. Captions are cleaned one by one before they are joined, so
 * a caption of blanks or a lone colon adds no separator.
 */
#include "platform/FieldName.h"

#include "platform/StdCtrls.h"

namespace plat {

namespace {

std::string OneLine(std::string_view aCaption) {
  std::string out;
  bool blank = false;
  for (const char c : aCaption) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      // A blank is only remembered here and written before the next character, so leading and
      // trailing ones vanish: "  High \r\n limit :" becomes "High limit :", then "High limit" once
      // the colon and the blank before it go.
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  // A label's colon, plain or full width (U+FF1A).
  if (out.ends_with(':')) out.pop_back();
  else if (out.ends_with("\xEF\xBC\x9A")) out.resize(out.size() - 3);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

std::string FieldName(std::initializer_list<std::string_view> aCaptions) {
  std::string name;
  for (const std::string_view caption : aCaptions) {
    const std::string part = OneLine(caption);
    if (part.empty()) continue;
    if (!name.empty()) name += " - ";
    name += part;
  }
  return name;
}

std::string FieldMessage(std::string_view aFieldName, std::string_view aText) {
  std::string text(aFieldName);
  text += '\r';
  text += aText;
  return text;
}

std::string Typed(std::string_view aEntry) {
  const size_t first = aEntry.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return std::string(aEntry.substr(first, aEntry.find_last_not_of(" \t") - first + 1));
}

void RefuseEntry(TEdit& aField, std::string_view aFieldName, std::string_view aText, TMsgDlgType aType) {
  Dialogs().MessageDlg(aFieldName.empty() ? std::string(aText) : FieldMessage(aFieldName, aText), aType, mbOK);
  aField.SetFocus();
  aField.SelectAll();
}

}  // namespace plat
