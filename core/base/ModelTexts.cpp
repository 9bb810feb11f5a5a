/*
 * Appends the arguments by their own kind and never reads the pattern's directives, so it also
 * works for a pattern that plat::FormatV has refused.
 */
#include "core/base/ModelTexts.h"

namespace modeltext {

std::string FormatFallback(std::string_view aPattern, std::span<const plat::FormatArg> aArgs) {
  std::string text(aPattern);
  for (size_t i = 0; i < aArgs.size(); ++i) {
    const plat::FormatArg& a = aArgs[i];
    // "Cell %d" with 3 and "x" gives "Cell %d (3, x)"; without arguments no parenthesis is opened.
    text += i == 0 ? " (" : ", ";
    switch (a.kind()) {
      case plat::FormatArg::Kind::Int: text += plat::IntToStr(a.AsInt()); break;
      case plat::FormatArg::Kind::UInt: text += std::to_string(a.AsUInt()); break;
      case plat::FormatArg::Kind::Float: text += plat::FloatToStr(a.AsFloat()); break;
      case plat::FormatArg::Kind::String:
      case plat::FormatArg::Kind::Char: text += a.AsString(); break;
      case plat::FormatArg::Kind::Pointer: text += plat::IntToHex(a.AsUInt(), 16); break;
    }
  }
  if (!aArgs.empty()) text += ")";
  return text;
}

}  // namespace modeltext
