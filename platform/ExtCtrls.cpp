#include "platform/ExtCtrls.h"

#include "platform/typeinfo/Describe.h"

namespace plat {

BOOST_DESCRIBE_STRUCT(TPanel, (TPanelBase), ())
QM_TYPEINFO_CLASS(TPanel, "ExtCtrls")
BOOST_DESCRIBE_STRUCT(TImage, (TControlBase), ())
QM_TYPEINFO_CLASS(TImage, "ExtCtrls")
BOOST_DESCRIBE_STRUCT(TStatusBar, (TControlBase), ())
QM_TYPEINFO_CLASS(TStatusBar, "ExtCtrls")
BOOST_DESCRIBE_STRUCT(TLinkLabel, (TLabel), ())
QM_TYPEINFO_CLASS(TLinkLabel, "ExtCtrls")

void TImage::SetPicture(TIcon aPicture) {
  if (aPicture == picture_) return;
  picture_ = std::move(aPicture);
  Changed(chAppearance);
}

int TStatusBar::AddPanel(TStatusPanel aPanel) {
  panels_.push_back(std::move(aPanel));
  Changed(chStructure | chAppearance);
  return PanelCount() - 1;
}

void TStatusBar::SetPanelText(int aIndex, std::string aText) {
  if (aIndex < 0 || aIndex >= PanelCount()) return;
  TStatusPanel& p = panels_[static_cast<size_t>(aIndex)];
  if (p.Text == aText) return;
  p.Text = std::move(aText);
  Changed(chAppearance);
}

TRect TStatusBar::PanelRect(int aIndex) const {
  int left = 0;
  for (int i = 0; i < PanelCount(); ++i) {
    const int w = i == PanelCount() - 1 ? std::max(0, Width() - left) : panels_[static_cast<size_t>(i)].Width;
    if (i == aIndex) return TRect::Bounds(left, 0, w, Height());
    left += w;
  }
  return TRect{-1, -1, -1, -1};
}

void TStatusBar::DrawPanel(TCanvas& aCanvas, int aIndex, const TRect& aRect) {
  if (aIndex < 0 || aIndex >= PanelCount()) return;
  const TStatusPanel& p = panels_[static_cast<size_t>(aIndex)];
  if (p.Style == psOwnerDraw && OnDrawPanel) {
    OnDrawPanel(this, aCanvas, aIndex, aRect);
    return;
  }
  aCanvas.Font = Font();
  aCanvas.Brush.Style = bsClear;
  unsigned flags = DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX;
  if (p.Alignment == taCenter) flags |= DT_CENTER;
  if (p.Alignment == taRightJustify) flags |= DT_RIGHT;
  TRect r = aRect;
  r.Inflate(-2, 0);
  aCanvas.DrawText(p.Text, r, flags);
}

}  // namespace plat
