#include "core/model/LimitGate.h"

#include <cmath>

#include "platform/Format.h"

namespace {

// Blanks and control characters at both ends (every byte up to ' ', NUL included).
std::string_view Trimmed(std::string_view aText) {
  while (!aText.empty() && static_cast<unsigned char>(aText.front()) <= ' ') aText.remove_prefix(1);
  while (!aText.empty() && static_cast<unsigned char>(aText.back()) <= ' ') aText.remove_suffix(1);
  return aText;
}

}  // namespace

std::optional<TLimit> TLimitGate::Read(const TLimitRange& aRange, std::string_view aText, std::string_view aField,
                                       std::string& aRefusal, TLimitForm aForm) {
  aRefusal.clear();
  const std::string_view text = Trimmed(aText);
  if (text.empty()) return TLimit();
  bool tooLarge = false;
  if (TLimitRange::BeyondDouble(text, tooLarge)) {
    aRefusal = aRange.RefusalBeyondDouble(aField, tooLarge);
    return std::nullopt;
  }
  double v = 0;
  if (!plat::TryStrToFloat(text, v)) {
    aRefusal = plat::Format("%s \"%s\" is not a number.", std::string(aField), std::string(text));
    return std::nullopt;
  }
  if (aForm.minusOneNotSet && v == -1) return TLimit(v);
  if (aForm.negativeMagnitude) v = std::fabs(v);
  aRefusal = aRange.Refusal(aField, v);
  if (!aRefusal.empty()) return std::nullopt;
  return TLimit(aForm.negativeMagnitude ? -v : v);
}

std::optional<TLimit> TLimitGate::Take(const TLimitRange& aRange, double aValue, std::string_view aField,
                                       std::string& aRefusal) {
  aRefusal = aRange.Refusal(aField, aValue);
  if (!aRefusal.empty()) return std::nullopt;
  return TLimit(aValue);
}

TLimit TLimitGate::Require(const TLimitRange& aRange, double aValue, std::string_view aField) {
  std::string refusal;
  const std::optional<TLimit> limit = Take(aRange, aValue, aField, refusal);
  if (!limit) throw EAlarmSettings(refusal);
  return *limit;
}
