#pragma once
// Texts of the string and battery by key, and patterns taken from translations filled in safely:
// a translated pattern whose directives do not match the arguments gives its own text followed by
// the arguments instead of an exception on the scan or main thread.

#include <string>
#include <string_view>

#include "core/base/dmLanguage.h"
#include "platform/Format.h"

namespace modeltext {

// The text of a key (empty when unknown or while the language module does not exist).
inline std::string Text(std::string_view aKey, bool aDefaultLanguage) {
  std::string text;
  GetLangText(aKey, aDefaultLanguage, text);
  return text;
}

std::string FormatFallback(std::string_view aPattern, std::span<const plat::FormatArg> aArgs);

template <class... A>
std::string Format(std::string_view aPattern, const A&... aArgs) {
  const plat::FormatArg list[] = {plat::FormatArg(aArgs)...};
  try {
    return plat::FormatV(aPattern, std::span<const plat::FormatArg>(list, sizeof...(A)));
  } catch (const plat::EConvertError&) {
    return FormatFallback(aPattern, std::span<const plat::FormatArg>(list, sizeof...(A)));
  }
}

// The text of a key used as a pattern.
template <class... A>
std::string FormatKey(std::string_view aKey, bool aDefaultLanguage, const A&... aArgs) {
  return Format(Text(aKey, aDefaultLanguage), aArgs...);
}

}  // namespace modeltext
