#pragma once
// The texts of the value model, as the library's sources share them: the record of a text value's
// characters (which the value's own block and a parsed document's memory both hold), the longest
// text a value takes, and the one order of UTF-16 texts (member names and compared values alike).
//
// Internal to the JSON library; any thread.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "lib/json/Json.h"

namespace qmjson {

// The characters of a text value: in the value's own block (`inlineCap` units after this record)
// until a longer text is stored, then in a block of their own (`ownsData`). A long text of a parsed
// document has its characters elsewhere in the document's memory.
struct TJsonObject::TText {
  char16_t* data;
  uint32_t len;
  uint32_t cap;
  uint32_t inlineCap;
  bool ownsData;
  char16_t* Inline() { return reinterpret_cast<char16_t*>(this + 1); }
};

namespace detail {

// The length of a text value, which a record keeps in 32 bits.
inline uint32_t TextLength(std::size_t n) {
  if (n > UINT32_MAX) throw std::length_error("JSON text too long");
  return static_cast<uint32_t>(n);
}

// Ordinal comparison of UTF-16 units, both texts ending at their first NUL.
inline int CompareUnits(std::u16string_view a, std::u16string_view b) {
  size_t na = a.find(u'\0'), nb = b.find(u'\0');
  if (na != std::u16string_view::npos) a = a.substr(0, na);
  if (nb != std::u16string_view::npos) b = b.substr(0, nb);
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace detail

}  // namespace qmjson
