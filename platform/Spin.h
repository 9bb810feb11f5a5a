#pragma once
// A number field with up and down arrows: an edit whose text is a whole number, stepped by the
// arrows (buttons or the Up and Down keys) within a range. The text stays the operator's: a field
// may hold anything typed until something reads or writes its value. Main thread.

#include "platform/StdCtrls.h"

namespace plat {

class TSpinEdit : public TEdit {
 public:
  // The text "0", no range, steps of 1.
  explicit TSpinEdit(TComponent* AOwner);

  // MinValue equal to MaxValue: no range.
  int MinValue = 0;
  int MaxValue = 0;
  int Increment = 1;

  // The text as a whole number (blanks around it ignored); MinValue when it is none.
  int Value() const;
  // Writes the number, brought into the range.
  void SetValue(int aValue);
  // aValue brought into the range.
  int CheckValue(int aValue) const;
  // The arrows: Value + or - Increment, written as SetValue writes; nothing in a read-only field.
  void UpClick();
  void DownClick();
};

QM_DECLARE_TYPEINFO(TSpinEdit);

}  // namespace plat
