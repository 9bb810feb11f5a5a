/*
 * The number lives only in the edit's text: each read parses it and each write formats it, so a
 * step is a read, an addition and a clamped write.
 */
#include "platform/Spin.h"

#include "platform/Format.h"
#include "platform/typeinfo/Describe.h"

namespace plat {

BOOST_DESCRIBE_STRUCT(TSpinEdit, (TEdit), ())
QM_TYPEINFO_CLASS(TSpinEdit, "Spin")

TSpinEdit::TSpinEdit(TComponent* AOwner) : TEdit(AOwner) { SetCaption("0"); }

int TSpinEdit::Value() const {
  std::string text = Text();
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  int32_t v = 0;
  // A parsed number is returned unclamped: with a range of 5 to 10, a typed 99 reads as 99, and
  // "abc" reads as 5.
  return TryStrToInt(text, v) ? v : MinValue;
}

void TSpinEdit::SetValue(int aValue) { SetText(std::to_string(CheckValue(aValue))); }

int TSpinEdit::CheckValue(int aValue) const {
  if (MinValue == MaxValue) return aValue;
  if (aValue < MinValue) return MinValue;
  if (aValue > MaxValue) return MaxValue;
  return aValue;
}

void TSpinEdit::UpClick() {
  if (!ReadOnly) SetValue(Value() + Increment);
}

void TSpinEdit::DownClick() {
  if (!ReadOnly) SetValue(Value() - Increment);
}

}  // namespace plat
