/*
 * Keeps menus as trees of items and opens pop-up menus through a replaceable presenter function.
 * Inserting and removing change an item's parent pointer and the parent's list together, so an
 * item sits under one parent at most. A pop-up's own handler runs before the presenter, which
 * therefore gets the menu as the handler left it.
 */
#include "platform/Menus.h"

#include "platform/typeinfo/Describe.h"

#include <algorithm>
#include <mutex>

namespace plat {

BOOST_DESCRIBE_STRUCT(TMenuItem, (TComponent), ())
QM_TYPEINFO_CLASS_WITH(TMenuItem, "Menus", [](auto& b) {
  b.template Field<&TMenuItem::Caption>("Caption");
  b.template Field<&TMenuItem::Hint>("Hint");
})
BOOST_DESCRIBE_STRUCT(TMenu, (TComponent), ())
QM_TYPEINFO_CLASS(TMenu, "Menus")
BOOST_DESCRIBE_STRUCT(TMainMenu, (TMenu), ())
QM_TYPEINFO_CLASS(TMainMenu, "Menus")
BOOST_DESCRIBE_STRUCT(TPopupMenu, (TMenu), ())
QM_TYPEINFO_CLASS(TPopupMenu, "Menus")

namespace {
std::mutex g_presenterMutex;
TPopupPresenter g_presenter;
}  // namespace

TMenuItem::~TMenuItem() {
  if (parent_) parent_->Remove(this);
  const std::vector<TMenuItem*> items = std::move(items_);
  items_.clear();
  for (TMenuItem* i : items) {
    // Cleared before the delete, so the sub-item's destructor does not call back into this
    // half-destroyed parent.
    i->parent_ = nullptr;
    if (!i->Owner()) delete i;
  }
}

void TMenuItem::Click() {
  // Toggled first: OnClick sees the new state.
  if (AutoCheck) Checked = !Checked;
  if (OnClick) OnClick(this);
}

TMenuItem* TMenuItem::Items(int aIndex) const {
  if (aIndex < 0 || aIndex >= Count()) return nullptr;
  return items_[static_cast<size_t>(aIndex)];
}

void TMenuItem::Add(TMenuItem* aItem) { Insert(Count(), aItem); }

void TMenuItem::Insert(int aIndex, TMenuItem* aItem) {
  if (!aItem || aItem == this) return;
  if (aItem->parent_) aItem->parent_->Remove(aItem);
  // Clamped after the removal, which may have shortened this same list: moving the first of three
  // items to index 3 gives 2, the new end.
  aIndex = std::clamp(aIndex, 0, Count());
  items_.insert(items_.begin() + aIndex, aItem);
  aItem->parent_ = this;
}

void TMenuItem::Remove(TMenuItem* aItem) {
  auto it = std::find(items_.begin(), items_.end(), aItem);
  if (it == items_.end()) return;
  items_.erase(it);
  aItem->parent_ = nullptr;
}

void TMenuItem::Delete(int aIndex) {
  TMenuItem* i = Items(aIndex);
  if (!i) return;
  Remove(i);
  delete i;
}

void TMenuItem::Clear() {
  while (!items_.empty()) Delete(Count() - 1);
}

int TMenuItem::IndexOf(const TMenuItem* aItem) const {
  auto it = std::find(items_.begin(), items_.end(), aItem);
  return it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
}

TMenuItem* TMenuItem::Find(std::string_view aCaption) const {
  // Both captions are stripped, so "&Open" finds "Open"; case still counts.
  const std::string wanted = StripHotkey(aCaption);
  for (TMenuItem* i : items_)
    if (StripHotkey(i->Caption) == wanted) return i;
  return nullptr;
}

// The root has no owner, so the destructor frees it.
TMenu::TMenu(TComponent* AOwner) : TComponent(AOwner), items_(new TMenuItem(nullptr)) {}

TMenu::~TMenu() { delete items_; }

void TPopupMenu::Popup(int aX, int aY) {
  PopupPoint = TPoint{aX, aY};
  closed_ = false;
  if (OnPopup) OnPopup(this);
  if (closed_) return;
  TPopupPresenter presenter;
  {
    // Only the copy is made under the lock; the presenter can run long or replace itself without
    // blocking on it.
    std::lock_guard lock(g_presenterMutex);
    presenter = g_presenter;
  }
  if (presenter) presenter(*this, PopupPoint);
}

void SetPopupPresenter(TPopupPresenter aPresenter) {
  std::lock_guard lock(g_presenterMutex);
  g_presenter = std::move(aPresenter);
}

std::string StripHotkey(std::string_view aCaption) {
  std::string out;
  for (size_t i = 0; i < aCaption.size(); ++i) {
    if (aCaption[i] == '&') {
      // A pair gives one '&' and a lone one is dropped, also at the end: "A&&B&" becomes "A&B".
      if (i + 1 < aCaption.size() && aCaption[i + 1] == '&') {
        out += '&';
        ++i;
      }
      continue;
    }
    out += aCaption[i];
  }
  return out;
}

}  // namespace plat
