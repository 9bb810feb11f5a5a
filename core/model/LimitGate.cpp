/*
 * Sorts a limit's text into a verdict and words the refusal of one that is not taken. Judge rules
 * out empty, beyond-double and non-numeric texts before it checks the range. Refusal rereads that
 * verdict, so it needs the range that Judge was given.
 */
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

TLimitVerdict TLimitGate::Judge(const TLimitRange& aRange, std::string_view aText, TLimitForm aForm) {
  TLimitVerdict v;
  v.text = Trimmed(aText);
  // Keeps the verdict's defaults: taken, with value 0.
  if (v.text.empty()) return v;
  bool tooLarge = false;
  // Leaves number at 0, so Refusal has to test beyondDouble before it words anything from number.
  if (TLimitRange::BeyondDouble(v.text, tooLarge)) {
    v.beyondDouble = true;
    v.check = tooLarge ? TLimitRange::TCheck::lcTooHigh : TLimitRange::TCheck::lcTooLow;
    v.bound = tooLarge ? aRange.Max : aRange.Lowest();
    return v;
  }
  double number = 0;
  if (!plat::TryStrToFloat(v.text, number)) {
    v.check = TLimitRange::TCheck::lcNotANumber;
    return v;
  }
  // Taken as -1, ahead of the magnitude and range steps.
  if (aForm.minusOneNotSet && number == -1) {
    v.value = v.number = number;
    return v;
  }
  // "50" and "-50" are both checked as 50 and held as -50.
  if (aForm.negativeMagnitude) number = std::fabs(number);
  v.number = number;
  v.check = aRange.Check(number, v.bound);
  if (v.Taken()) v.value = aForm.negativeMagnitude ? -number : number;
  return v;
}

std::string TLimitGate::Refusal(const TLimitRange& aRange, const TLimitVerdict& aVerdict, std::string_view aField) {
  if (aVerdict.Taken()) return {};
  if (aVerdict.beyondDouble) return aRange.RefusalBeyondDouble(aField, aVerdict.check == TLimitRange::TCheck::lcTooHigh);
  if (aVerdict.check == TLimitRange::TCheck::lcNotANumber)
    return plat::Format("%s \"%s\" is not a number.", std::string(aField), aVerdict.text);
  return aRange.Refusal(aField, aVerdict.number);
}

void TLimitGate::Refuse(const std::string& aRefusal) { throw EAlarmSettings(aRefusal); }
