#pragma once
// What the link's engineering windows (diagnostics, hardware search) accept in a number field
// before they send anything: a whole decimal number within the field's range. Main thread; no
// state.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/Format.h"

// The field's text as a whole number within aMin to aMax, blanks around it ignored; nullopt for an
// empty field, letters, a fraction, hexadecimal, a number outside the range or beyond 32 bits.
inline std::optional<int> WholeNumberIn(std::string_view aText, int aMin, int aMax) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!aText.empty() && blank(aText.front())) aText.remove_prefix(1);
  while (!aText.empty() && blank(aText.back())) aText.remove_suffix(1);
  std::string_view digits = aText;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  int32_t value = 0;
  if (!plat::TryStrToInt(aText, value) || value < aMin || value > aMax) return std::nullopt;
  return value;
}
