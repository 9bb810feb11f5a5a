#include "ui/QMSpinEdit.h"

#include <cmath>

#include "core/model/AlarmSettings.h"
#include "platform/Debug.h"
#include "platform/Format.h"
#include "platform/typeinfo/Describe.h"

BOOST_DESCRIBE_STRUCT(TQMSpinEdit, (plat::TEdit), ())
QM_TYPEINFO_CLASS_WITH(TQMSpinEdit, "QMSpinEdit", [](auto& b) {
  b.template Property<&TQMSpinEdit::ClearOnZero, &TQMSpinEdit::SetClearOnZero>("ClearOnZero");
  b.template Property<&TQMSpinEdit::Cleared>("Cleared");
  b.template Property<&TQMSpinEdit::Precision, &TQMSpinEdit::SetPrecision>("Precision");
  b.template Property<&TQMSpinEdit::Value, &TQMSpinEdit::SetValue>("Value");
  b.template Property<&TQMSpinEdit::MaxValue, &TQMSpinEdit::SetMaxValue>("MaxValue");
  b.template Property<&TQMSpinEdit::MinValue, &TQMSpinEdit::SetMinValue>("MinValue");
})

namespace {

// Significant digits of a written value.
constexpr int kSignificantDigits = 7;

std::string_view SpinTrimmed(std::string_view aText) {
  while (!aText.empty() && static_cast<unsigned char>(aText.front()) <= ' ') aText.remove_prefix(1);
  while (!aText.empty() && static_cast<unsigned char>(aText.back()) <= ' ') aText.remove_suffix(1);
  return aText;
}

}  // namespace

TQMSpinEdit::TQMSpinEdit(plat::TComponent* AOwner) : plat::TEdit(AOwner) { SetCaption("0"); }

double TQMSpinEdit::CheckValue(double x) const {
  if (fMaxValue == fMinValue || (fClearOnZero && x == 0.0)) return x;
  if (fClearOnZero) {
    // The limits' own rule: what the stored form keeps.
    double bound = x;
    const TLimitRange range{fMinValue, fMaxValue, fPrecision};
    return range.Check(x, bound) == TLimitRange::TCheck::lcTaken ? x : bound;
  }
  if (x < fMinValue) return fMinValue;
  if (x > fMaxValue) return fMaxValue;
  return x;
}

bool TQMSpinEdit::Untouched() const { return fHasStored && Text() == fStoredText; }

void TQMSpinEdit::ShowStored(double aValue) {
  if (!std::isfinite(aValue) || (fClearOnZero && aValue == 0.0)) return SetValue(aValue);
  // Enough decimals to read back the value itself, at most six more than the field shows (a value
  // converted to another unit may need more; it is shown rounded and still read back exactly).
  std::string text = plat::FloatToStrFixed(aValue, fPrecision);
  for (int decimals = fPrecision; decimals <= fPrecision + 6; ++decimals) {
    const std::string exact = plat::FloatToStrFixed(aValue, decimals);
    double back = 0;
    if (plat::TryStrToFloat(exact, back) && back == aValue) {
      text = exact;
      break;
    }
  }
  SetText(text);
  fHasStored = true;
  fStored = aValue;
  fStoredText = text;
}

double TQMSpinEdit::Value() const {
  if (Untouched()) return fStored;
  const std::string text = Text();
  const std::string_view trimmed = SpinTrimmed(text);
  if (trimmed.empty()) return fClearOnZero ? 0.0 : fMinValue;
  double v = 0.0;
  return plat::TryStrToFloat(trimmed, v) ? v : fMinValue;
}

void TQMSpinEdit::SetValue(double aValue) {
  fHasStored = false;
  // Nothing shows or stores "nan": a value that is no finite number counts as the lower limit.
  if (!std::isfinite(aValue)) aValue = fMinValue;
  if (fClearOnZero && aValue == 0.0) {
    SetText("");
    return;
  }
  SetText(FormatFloatFixed(CheckValue(aValue), kSignificantDigits, fPrecision));
}

bool TQMSpinEdit::Readable() const {
  const std::string text = Text();
  const std::string_view trimmed = SpinTrimmed(text);
  double v = 0;
  return trimmed.empty() || plat::TryStrToFloat(trimmed, v);
}

bool TQMSpinEdit::Rounds(double& aKept) const {
  if (Untouched() || !Readable()) return false;
  const double v = Value();
  if (!plat::TryStrToFloat(plat::FloatToStrFixed(v, fPrecision), aKept)) return false;
  return aKept != v;
}

TQMSpinEdit::TEntry TQMSpinEdit::CheckEntry(double& aValue, double& aLimit) const {
  if (Untouched()) {
    aValue = aLimit = fStored;
    return TEntry::enValid;
  }
  if (!Readable()) return TEntry::enNotANumber;
  aValue = Value();
  aLimit = CheckValue(aValue);
  return aLimit == aValue ? TEntry::enValid : TEntry::enOutOfRange;
}

bool TQMSpinEdit::Cleared() const {
  const std::string text = Text();
  return SpinTrimmed(text).empty() || (fClearOnZero && Value() == 0.0);
}

void TQMSpinEdit::UpClick() {
  if (ReadOnly) return plat::MessageBeep(0);
  SetValue(Value() + Increment);
}

void TQMSpinEdit::DownClick() {
  if (ReadOnly) return plat::MessageBeep(0);
  SetValue(Value() - Increment);
}

void TQMSpinEdit::DoExit() {
  // Letters are not erased as a blank field ("not set") would be: the form's check names them. A
  // stored value passes as it was shown.
  if (!Readable() || Untouched()) return plat::TEdit::DoExit();
  const double v = Value();
  const double c = CheckValue(v);
  if (v != c) {
    // An entry outside the range is never moved into it (-5 V would become the lowest limit, and be
    // saved as one): it stays as typed for the form's check to refuse with its range.
    bool continueExit = true;
    if (OnInvalidEntry) OnInvalidEntry(this, v, c, continueExit);
    if (!continueExit) SetFocus();
    return plat::TEdit::DoExit();
  }
  if (fClearOnZero && v == 0.0) SetText("");
  plat::TEdit::DoExit();
}

std::string OutOfRangeText(double aValue, double aLimit, const std::function<std::string(const char* aKey)>& aText) {
  return plat::Format(aText("dlgWarnOutOfRange"), plat::Format("%.10g", aValue)) + "\r" +
         plat::Format(aText(aValue > aLimit ? "dlgWarnHighValue" : "dlgWarnLowValue"), plat::Format("%.10g", aLimit));
}
