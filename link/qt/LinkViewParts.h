#pragma once
// What the link's views share: a form's main menu on a Qt menu bar. Each menu is filled from its
// item's sub-items each time it opens (captions, check marks, enabled state as they are then), and
// a chosen entry runs its item. GUI thread only.

#include <QString>
#include <string>

class QMenuBar;

namespace plat {
class TMainMenu;
}

namespace linkqt {

inline QString Text(const std::string& s) { return QString::fromStdString(s); }

// Adds the menu's entries to the bar.
void FillMenuBar(QMenuBar* aBar, plat::TMainMenu& aMenu);
// The bar's menu titles again, after the items' captions changed (a language switch).
void SyncMenuTitles(QMenuBar* aBar, plat::TMainMenu& aMenu);

}  // namespace linkqt
