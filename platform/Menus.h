#pragma once
// Menus as data: a menu item has a caption, check mark, enabled and visible state, a hint and a
// click handler, and holds its sub-items in order; a main menu and a pop-up menu each hold one root
// item. Items are components owned by their form (or, without an owner, freed by their parent
// item). The Qt interface builds its menus from this model each time one opens, after the pop-up
// menu's OnPopup has run, so the handlers that enable and check items decide what the operator sees.
// Main thread.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Graphics.h"
#include "platform/rtl/Classes.h"

namespace plat {

class TImageList;

class TMenuItem : public TComponent {
 public:
  explicit TMenuItem(TComponent* AOwner = nullptr) : TComponent(AOwner) {}
  // Leaves its parent item; sub-items without an owner are freed, the others only let go.
  ~TMenuItem() override;

  std::string Caption;  // "-" makes a separator
  std::string Hint;
  std::string ShortCut;  // as the interface reads it ("Ctrl+S"); empty for none
  bool Checked = false;
  bool Enabled = true;
  bool Visible = true;
  bool RadioItem = false;
  bool AutoCheck = false;
  bool Default = false;
  int GroupIndex = 0;
  int ImageIndex = -1;
  intptr_t Tag = 0;
  std::function<void(TObject* Sender)> OnClick;

  // The operator chose the item: AutoCheck toggles the check mark, then OnClick.
  virtual void Click();
  bool IsLine() const { return Caption == "-"; }

  // --- sub-items (not owned through this list; see the destructor)
  int Count() const { return static_cast<int>(items_.size()); }
  TMenuItem* Items(int aIndex) const;  // nullptr outside the range
  TMenuItem* Parent() const { return parent_; }
  void Add(TMenuItem* aItem);
  void Insert(int aIndex, TMenuItem* aItem);
  // Takes the item out without freeing it.
  void Remove(TMenuItem* aItem);
  // Takes the item at aIndex out and frees it.
  void Delete(int aIndex);
  // Frees every sub-item.
  void Clear();
  int IndexOf(const TMenuItem* aItem) const;
  int MenuIndex() const { return parent_ ? parent_->IndexOf(this) : -1; }
  // The first sub-item with that caption ('&' ignored), nullptr when none.
  TMenuItem* Find(std::string_view aCaption) const;

 private:
  TMenuItem* parent_ = nullptr;
  std::vector<TMenuItem*> items_;
};

class TMenu : public TComponent {
 public:
  explicit TMenu(TComponent* AOwner = nullptr);
  ~TMenu() override;
  // The root item, whose sub-items are the menu's entries.
  TMenuItem* Items() const { return items_; }
  TImageList* Images = nullptr;

 private:
  TMenuItem* items_;
};

class TMainMenu : public TMenu {
 public:
  using TMenu::TMenu;
};

class TPopupMenu : public TMenu {
 public:
  using TMenu::TMenu;

  // The control the menu was opened on, and where (screen coordinates).
  TComponent* PopupComponent = nullptr;
  TPoint PopupPoint;
  bool AutoPopup = true;
  std::function<void(TObject* Sender)> OnPopup;

  // Opens the menu at a screen point: PopupPoint is set, OnPopup runs, then the interface shows the
  // menu (headless nothing is shown) unless OnPopup closed it. Set PopupComponent before.
  virtual void Popup(int aX, int aY);
  // From OnPopup: the menu closes before it shows (it has nothing to act on).
  void CloseMenu() { closed_ = true; }
  // Whether the last Popup was closed by its OnPopup.
  bool Closed() const { return closed_; }

 private:
  bool closed_ = false;
};

// What shows a pop-up menu on the screen; the Qt interface installs one. nullptr removes it.
using TPopupPresenter = std::function<void(TPopupMenu& aMenu, TPoint aScreenPoint)>;
void SetPopupPresenter(TPopupPresenter aPresenter);

// A caption without its accelerator marks ("&File" -> "File", "&&" -> "&").
std::string StripHotkey(std::string_view aCaption);

QM_DECLARE_TYPEINFO(TMenuItem);
QM_DECLARE_TYPEINFO(TMenu);
QM_DECLARE_TYPEINFO(TMainMenu);
QM_DECLARE_TYPEINFO(TPopupMenu);

}  // namespace plat
