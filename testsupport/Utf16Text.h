#pragma once
// A text as an editor's "Unicode" save writes it: UTF-16 in either byte order, with or without the
// byte-order mark. Header only: the tests that use it link the platform layer.

#include <string>

#include "platform/CodePage.h"

namespace qmtest {

inline std::string Utf16Bytes(const std::string& aUtf8, bool aBigEndian, bool aMark) {
  std::u16string units = plat::Utf8ToUtf16(aUtf8);
  if (aMark) units.insert(units.begin(), u'\xFEFF');
  std::string out;
  for (const char16_t u : units) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += aBigEndian ? hi : lo;
    out += aBigEndian ? lo : hi;
  }
  return out;
}

}  // namespace qmtest
