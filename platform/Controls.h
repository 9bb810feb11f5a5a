#pragma once
// Plain C++ bases of the model objects that the operator interface shows: a cell is a panel, a
// battery and a string are tab sheets of page controls. They hold what a window shows (caption,
// colour, hint, visibility, owner) and tell an observer when it changed; the Qt interface renders
// them. Nothing here paints, and nothing here needs a display.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace plat {

// Colours as 0x00BBGGRR, the layout of the original platform (stored in settings and forms).
using TColor = uint32_t;
inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clMaroon = 0x000080;
inline constexpr TColor clGreen = 0x008000;
inline constexpr TColor clOlive = 0x008080;
inline constexpr TColor clNavy = 0x800000;
inline constexpr TColor clPurple = 0x800080;
inline constexpr TColor clTeal = 0x808000;
inline constexpr TColor clGray = 0x808080;
inline constexpr TColor clSilver = 0xC0C0C0;
inline constexpr TColor clRed = 0x0000FF;
inline constexpr TColor clLime = 0x00FF00;
inline constexpr TColor clYellow = 0x00FFFF;
inline constexpr TColor clBlue = 0xFF0000;
inline constexpr TColor clFuchsia = 0xFF00FF;
inline constexpr TColor clAqua = 0xFFFF00;
inline constexpr TColor clWhite = 0xFFFFFF;
inline constexpr TColor clMoneyGreen = 0xC0DCC0;
inline constexpr TColor clSkyBlue = 0xF0CAA6;
inline constexpr TColor clCream = 0xF0FBFF;
inline constexpr TColor clMedGray = 0xA4A0A0;
// System colours: resolved by the interface's style.
inline constexpr TColor clBtnFace = 0xFF00000F;
inline constexpr TColor clWindow = 0xFF000005;
inline constexpr TColor clWindowText = 0xFF000008;

inline constexpr TColor RGB(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<TColor>(r) | (static_cast<TColor>(g) << 8) | (static_cast<TColor>(b) << 16);
}

class TControlBase {
 public:
  explicit TControlBase(TControlBase* owner = nullptr) : owner_(owner) {}
  virtual ~TControlBase() = default;
  TControlBase(const TControlBase&) = delete;
  TControlBase& operator=(const TControlBase&) = delete;

  TControlBase* Owner() const { return owner_; }
  void SetOwner(TControlBase* owner) { owner_ = owner; }

  // The text shown; controls whose caption is computed override it.
  virtual std::string Caption() const { return caption_; }
  void SetCaption(std::string caption) { if (caption != caption_) { caption_ = std::move(caption); Changed(); } }
  const std::string& Hint() const { return hint_; }
  void SetHint(std::string hint) { if (hint != hint_) { hint_ = std::move(hint); Changed(); } }
  TColor Color() const { return color_; }
  void SetColor(TColor c) { if (c != color_) { color_ = c; Changed(); } }
  bool Visible() const { return visible_; }
  void SetVisible(bool v) { if (v != visible_) { visible_ = v; Changed(); } }
  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  intptr_t Tag() const { return tag_; }
  void SetTag(intptr_t tag) { tag_ = tag; }

  // Asks the interface to draw the control again.
  void Invalidate() { Changed(); }
  // Called (on the thread that changed the control) after a visible property changed.
  void SetOnChanged(std::function<void(TControlBase&)> handler) { onChanged_ = std::move(handler); }

 protected:
  void Changed() {
    if (onChanged_) onChanged_(*this);
  }

 private:
  TControlBase* owner_;
  std::string caption_, hint_, name_;
  TColor color_ = clBtnFace;
  bool visible_ = true;
  intptr_t tag_ = 0;
  std::function<void(TControlBase&)> onChanged_;
};

class TPanelBase : public TControlBase {
 public:
  using TControlBase::TControlBase;
};

class TPageControlBase;

class TTabSheetBase : public TControlBase {
  friend class TPageControlBase;

 public:
  using TControlBase::TControlBase;
  ~TTabSheetBase() override;

  TPageControlBase* PageControl() const { return pageControl_; }
  // Moves the sheet to a page control (nullptr takes it off).
  void SetPageControl(TPageControlBase* pc);
  int PageIndex() const;
  bool TabVisible() const { return tabVisible_; }
  void SetTabVisible(bool v) { if (v != tabVisible_) { tabVisible_ = v; Changed(); } }
  int ImageIndex() const { return imageIndex_; }
  void SetImageIndex(int i) { if (i != imageIndex_) { imageIndex_ = i; Changed(); } }

 private:
  TPageControlBase* pageControl_ = nullptr;
  bool tabVisible_ = true;
  int imageIndex_ = -1;
};

class TPageControlBase : public TControlBase {
 public:
  using TControlBase::TControlBase;
  ~TPageControlBase() override;

  int PageCount() const { return static_cast<int>(pages_.size()); }
  TTabSheetBase* Page(int index) const;  // nullptr outside the range
  TTabSheetBase* ActivePage() const { return active_; }
  void SetActivePage(TTabSheetBase* page);

 private:
  friend class TTabSheetBase;
  std::vector<TTabSheetBase*> pages_;  // not owned
  TTabSheetBase* active_ = nullptr;
};

}  // namespace plat
