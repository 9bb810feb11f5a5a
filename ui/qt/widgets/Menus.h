#pragma once
// Qt menus from the menu model (platform/Menus.h): a QMenu is built from an item's sub-items each
// time it opens, so the state the handlers set (OnPopup first for pop-up menus) is what shows; a
// chosen entry runs its item's Click. GUI thread only.

#include <QMenu>
#include <QMenuBar>

#include "platform/Menus.h"

namespace uiqt {

// Fills aMenu with the entries of aItem's sub-items (separators for "-", sub-menus built as they
// open); hidden items are left out.
void FillMenu(QMenu& aMenu, plat::TMenuItem& aItem);
// A menu bar whose menus are the main menu's entries, each filled as it opens.
QMenuBar* CreateMenuBar(plat::TMainMenu& aMenu, QWidget* aParent);
// Shows pop-up menus (TPopupMenu::Popup) as QMenus at their point; installed with the views.
void InstallPopupPresenter();

}  // namespace uiqt
