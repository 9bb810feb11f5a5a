/*
 * Mirrors a form's main menu on a Qt menu bar: the titles are matched to the root items by
 * position, and the entries are built from the live items at each opening, so their state needs no
 * change notices.
 */
#include "link/qt/LinkViewParts.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

#include "platform/Menus.h"

namespace linkqt {

namespace {

// Keeps a bare pointer to the item, which must outlive the menu.
void FillOnShow(QMenu* aMenu, plat::TMenuItem* aItem) {
  QObject::connect(aMenu, &QMenu::aboutToShow, aMenu, [aMenu, aItem] {
    // Deletes the actions of the last opening together with their connections.
    aMenu->clear();
    for (int i = 0; i < aItem->Count(); ++i) {
      plat::TMenuItem* sub = aItem->Items(i);
      if (!sub->Visible) continue;
      if (sub->IsLine()) {
        aMenu->addSeparator();
        continue;
      }
      QAction* a = aMenu->addAction(Text(sub->Caption));
      a->setEnabled(sub->Enabled);
      if (sub->Checked || sub->RadioItem || sub->AutoCheck) {
        a->setCheckable(true);
        a->setChecked(sub->Checked);
      }
      // The item decides its check mark: the action only reports the choice.
      QObject::connect(a, &QAction::triggered, aMenu, [sub] { sub->Click(); });
    }
  });
}

}  // namespace

void FillMenuBar(QMenuBar* aBar, plat::TMainMenu& aMenu) {
  plat::TMenuItem* root = aMenu.Items();
  for (int i = 0; i < root->Count(); ++i) FillOnShow(aBar->addMenu(Text(root->Items(i)->Caption)), root->Items(i));
}

// Relies on FillMenuBar having added one menu per root item, in order.
void SyncMenuTitles(QMenuBar* aBar, plat::TMainMenu& aMenu) {
  plat::TMenuItem* root = aMenu.Items();
  const QList<QAction*> menus = aBar->actions();
  for (int i = 0; i < root->Count() && i < menus.size(); ++i) menus[i]->setText(Text(root->Items(i)->Caption));
}

}  // namespace linkqt
