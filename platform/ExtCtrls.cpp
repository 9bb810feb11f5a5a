/*
 * Registers the controls with the type information system and implements the parts of the image
 * and status bar that are not inline. A status bar keeps its panels' data in a vector, with a
 * parallel collection of items that hold no data of their own. An item finds its panel by its
 * index, so the vector and the collection must grow together, which AddPanel does. Text written
 * through an item passes through SetPanelText, the same path as a direct call.
 */
#include "platform/ExtCtrls.h"

#include "platform/typeinfo/Describe.h"

namespace plat {

BOOST_DESCRIBE_STRUCT(TPanel, (TPanelBase), ())
QM_TYPEINFO_CLASS(TPanel, "ExtCtrls")
BOOST_DESCRIBE_STRUCT(TImage, (TControlBase), ())
QM_TYPEINFO_CLASS(TImage, "ExtCtrls")
BOOST_DESCRIBE_STRUCT(TStatusBar, (TControlBase), ())
QM_TYPEINFO_CLASS_WITH(TStatusBar, "ExtCtrls", [](auto& b) {
  b.template Property<&TStatusBar::PanelsCollection, &TStatusBar::SetPanelsCollection>("Panels");
})
BOOST_DESCRIBE_STRUCT(TStatusPanelItem, (TCollectionItem), ())
QM_TYPEINFO_CLASS_WITH(TStatusPanelItem, "ExtCtrls", [](auto& b) {
  b.template Property<&TStatusPanelItem::Text, &TStatusPanelItem::SetText>("Text");
})
BOOST_DESCRIBE_STRUCT(TLinkLabel, (TLabel), ())
QM_TYPEINFO_CLASS(TLinkLabel, "ExtCtrls")

void TImage::SetPicture(TIcon aPicture) {
  if (aPicture == picture_) return;
  picture_ = std::move(aPicture);
  Changed(chAppearance);
}

TStatusPanels::TStatusPanels(TStatusBar& aBar) : TCollection(ClassInfoFor<TStatusPanelItem>()), Bar(aBar) {}

std::string TStatusPanelItem::Text() const {
  const auto* panels = dynamic_cast<const TStatusPanels*>(Collection());
  // An item outside a bar's collection, or one whose index has no panel, reads as empty text;
  // Panel(i) would throw for such an index.
  const int i = Index();
  return panels && i >= 0 && i < panels->Bar.PanelCount() ? panels->Bar.Panel(i).Text : std::string();
}

void TStatusPanelItem::SetText(std::string aText) {
  if (auto* panels = dynamic_cast<TStatusPanels*>(Collection())) panels->Bar.SetPanelText(Index(), std::move(aText));
}

TStatusBar::TStatusBar(TComponent* AOwner)
    : TControlBase(AOwner, nullptr), panelItems_(std::make_unique<TStatusPanels>(*this)) {}

TStatusBar::~TStatusBar() = default;

int TStatusBar::AddPanel(TStatusPanel aPanel) {
  // The panel goes in before its item, so the new item's index already has a panel behind it.
  panels_.push_back(std::move(aPanel));
  panelItems_->Add();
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
    // In a bar 300 wide, panels of 50, 80 and 50 get widths 50, 80 and 170; in one 100 wide the
    // last starts at 130 and gets 0, not -30.
    const int w = i == PanelCount() - 1 ? std::max(0, Width() - left) : panels_[static_cast<size_t>(i)].Width;
    if (i == aIndex) return TRect::Bounds(left, 0, w, Height());
    left += w;
  }
  return TRect{-1, -1, -1, -1};
}

void TStatusBar::DrawPanel(TCanvas& aCanvas, int aIndex, const TRect& aRect) {
  if (aIndex < 0 || aIndex >= PanelCount()) return;
  const TStatusPanel& p = panels_[static_cast<size_t>(aIndex)];
  // An owner-drawn panel without a handler falls through to its text.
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
