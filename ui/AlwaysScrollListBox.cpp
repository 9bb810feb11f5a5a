/*
 * Draws each line cut to its row and offers the full line as a hint when it did not fit. DrawItem
 * records the row width, and MouseMove measures against that same width through TextRoom, so the
 * hint appears for the lines that are cut.
 */
#include "ui/AlwaysScrollListBox.h"

#include "platform/Controls.h"
#include "platform/typeinfo/Describe.h"

BOOST_DESCRIBE_STRUCT(TAlwaysScrollListBox, (plat::TListBox), ())
QM_TYPEINFO_CLASS(TAlwaysScrollListBox, "QMMainForm")

namespace {
// The width of the scroll bar that always shows beside the rows, before the rows are first drawn.
constexpr int kScrollBarWidth = 22;
}  // namespace

int TAlwaysScrollListBox::TextRoom() const {
  // Before the first paint the width is estimated from the control: 200 wide gives 178 for the row
  // and 176 for the text.
  const int row = fRowWidth >= 0 ? fRowWidth : Width() - kScrollBarWidth;
  return row - kTextInset;
}

void TAlwaysScrollListBox::DrawItem(plat::TCanvas& aCanvas, int aIndex, const plat::TRect& aRect,
                                    plat::TOwnerDrawState aState) {
  fRowWidth = aRect.Width();
  aCanvas.Font = Font();
  aCanvas.Brush.Color = (aState & plat::odSelected) ? plat::clHighlight : Color();
  aCanvas.Brush.Style = plat::bsSolid;
  if (aState & plat::odSelected) aCanvas.Font.Color = plat::clHighlightText;
  aCanvas.FillRect(aRect);
  plat::TRect r = aRect;
  r.Left += kTextInset;
  aCanvas.Brush.Style = plat::bsClear;
  aCanvas.DrawText(plat::EllipsizedText(Items().Get(aIndex), Font(), r.Width()), r,
                   plat::DT_SINGLELINE | plat::DT_VCENTER | plat::DT_NOPREFIX);
}

void TAlwaysScrollListBox::MouseMove(plat::TShiftState aShift, int aX, int aY) {
  plat::TListBox::MouseMove(aShift, aX, aY);
  const int row = ItemAtPos(plat::TPoint{aX, aY}, true);
  std::string line = row >= 0 ? Items().Get(row) : std::string();
  if (plat::TextWidth(line, Font()) <= TextRoom()) line.clear();
  if (line.empty()) {
    SetShowHint(false);
    SetHint("");
    return;
  }
  SetShowHint(true);
  // The hint is already set for this line, so moving within the row does not activate it again.
  if (line == Hint()) return;
  SetHint(line);
  plat::ActivateHint(*this, plat::TPoint{aX, aY}, line);
}
