#pragma once
// Further controls of a form: panel, image, status bar and link label (image lists:
// platform/ImgList.h). Each is a component owned and named by its form. Main thread.

#include <memory>
#include <string>
#include <vector>

#include "platform/Controls.h"
#include "platform/StdCtrls.h"

namespace plat {

class TPanel : public TPanelBase {
 public:
  explicit TPanel(TComponent* AOwner) : TPanelBase(AOwner, nullptr) {}
};

// A picture on a form: an icon by name (platform/Graphics.h).
class TImage : public TControlBase {
 public:
  explicit TImage(TComponent* AOwner) : TControlBase(AOwner, nullptr) {}
  const TIcon& Picture() const { return picture_; }
  void SetPicture(TIcon aPicture);
  bool Center = false;
  bool Stretch = false;
  bool Transparent = false;

 private:
  TIcon picture_;
};

enum TStatusPanelStyle { psText, psOwnerDraw };
struct TStatusPanel {
  std::string Text;
  int Width = 50;
  TAlignment Alignment = taLeftJustify;
  TStatusPanelStyle Style = psText;
};
class TStatusBar;

// The panels as the published collection "Panels" shows them (a language gives a panel its text
// through it): one item per panel, its Text read and written through the bar, so the bar's view
// hears of a change.
class TStatusPanelItem : public TCollectionItem {
 public:
  std::string Text() const;
  void SetText(std::string aText);
};
class TStatusPanels final : public TCollection {
 public:
  explicit TStatusPanels(TStatusBar& aBar);
  TStatusBar& Bar;
};

using TDrawPanelEvent =
    std::function<void(TStatusBar* StatusBar, TCanvas& Canvas, int Panel, const TRect& Rect)>;

class TStatusBar : public TControlBase {
 public:
  explicit TStatusBar(TComponent* AOwner);
  ~TStatusBar() override;
  int PanelCount() const { return static_cast<int>(panels_.size()); }
  TStatusPanel& Panel(int aIndex) { return panels_.at(static_cast<size_t>(aIndex)); }
  const TStatusPanel& Panel(int aIndex) const { return panels_.at(static_cast<size_t>(aIndex)); }
  int AddPanel(TStatusPanel aPanel);
  void SetPanelText(int aIndex, std::string aText);
  // The panels' rectangles: each panel its width, the last the rest.
  TRect PanelRect(int aIndex) const;
  bool SimplePanel = false;
  std::string SimpleText() const { return Caption(); }
  void SetSimpleText(std::string aText) { SetCaption(std::move(aText)); }
  // Draws one owner-drawn panel (OnDrawPanel), or its text.
  virtual void DrawPanel(TCanvas& aCanvas, int aIndex, const TRect& aRect);
  TDrawPanelEvent OnDrawPanel;
  // The published "Panels" (panels are added by AddPanel only).
  TCollection* PanelsCollection() const { return panelItems_.get(); }
  void SetPanelsCollection(TCollection*) {}

 private:
  std::vector<TStatusPanel> panels_;
  std::unique_ptr<TStatusPanels> panelItems_;
};

// A label shown as a link: the operator clicks it (OnClick) to act; a disabled one is grey.
class TLinkLabel : public TLabel {
 public:
  explicit TLinkLabel(TComponent* AOwner) : TLabel(AOwner) { SetCursor(crHandPoint); }
};

QM_DECLARE_TYPEINFO(TPanel);
QM_DECLARE_TYPEINFO(TLinkLabel);
QM_DECLARE_TYPEINFO(TImage);
QM_DECLARE_TYPEINFO(TStatusBar);
QM_DECLARE_TYPEINFO(TStatusPanelItem);

}  // namespace plat
