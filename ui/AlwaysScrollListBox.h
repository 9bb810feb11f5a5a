#pragma once
// The main window's system status list: a list box whose vertical scroll bar always shows, disabled
// while every line fits, so that the list does not change its width as lines come and go. A line
// longer than its row is cut with an ellipsis, and the row under the mouse shows the whole line as
// its hint: the list keeps the form's width whatever a line says (in any language), and the alerts
// beside it keep theirs. Main thread.

#include <string>

#include "platform/StdCtrls.h"
#include "platform/typeinfo/TypeInfoFwd.h"

class TAlwaysScrollListBox : public plat::TListBox {
 public:
  explicit TAlwaysScrollListBox(plat::TComponent* AOwner) : plat::TListBox(AOwner) { DisableNoScroll = true; }

  // The row's text, cut with an ellipsis when it is wider than the row.
  void DrawItem(plat::TCanvas& aCanvas, int aIndex, const plat::TRect& aRect, plat::TOwnerDrawState aState) override;
  // Over a row whose line is cut: that line as the hint, shown at once; elsewhere no hint.
  void MouseMove(plat::TShiftState aShift, int aX, int aY) override;
  // The room a row's text has, in pixels, as the rows were last drawn (the scroll bar takes the
  // rest of the width).
  int TextRoom() const;

 private:
  static constexpr int kTextInset = 2;  // the row's text starts this far in
  int fRowWidth = -1;                    // as last drawn; -1 before the first paint
};
QM_DECLARE_TYPEINFO(TAlwaysScrollListBox);
