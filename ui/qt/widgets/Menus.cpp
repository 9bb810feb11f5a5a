/*
 * Builds Qt menus out of the menu model and sends choices back to it. FillMenu walks an item's
 * sub-items and AddEntry turns each into a separator, a sub-menu or an action. Menu bar menus and
 * sub-menus start empty and are filled in aboutToShow, while a pop-up is filled once, just before
 * it runs.
 */
#include "ui/qt/widgets/Menus.h"

#include <QAction>
#include <QKeySequence>
#include <QPointer>

#include "platform/ImgList.h"
#include "platform/qt/QtFormKit.h"

namespace uiqt {

namespace {

// The item stays alive while the menu shows: it is looked up again by its place when chosen.
void AddEntry(QMenu& aMenu, plat::TMenuItem& aParent, int aIndex) {
  plat::TMenuItem* item = aParent.Items(aIndex);
  if (!item || !item->Visible) return;
  if (item->IsLine()) {
    aMenu.addSeparator();
    return;
  }
  const QString caption = QString::fromStdString(item->Caption);
  if (item->Count() > 0) {
    QMenu* sub = aMenu.addMenu(caption);
    sub->setEnabled(item->Enabled);
    // The old entries go first, or each opening would add the same ones again. FillMenu leads back
    // to AddEntry, so each level is built only when it opens.
    QObject::connect(sub, &QMenu::aboutToShow, sub, [sub, item] {
      sub->clear();
      FillMenu(*sub, *item);
    });
    return;
  }
  QAction* a = aMenu.addAction(caption);
  a->setEnabled(item->Enabled);
  // An item that is merely checked now is made checkable too, since Qt shows a check mark only on
  // a checkable action.
  a->setCheckable(item->Checked || item->AutoCheck || item->RadioItem);
  a->setChecked(item->Checked);
  if (!item->ShortCut.empty()) a->setShortcut(QKeySequence(QString::fromStdString(item->ShortCut)));
  if (!item->Hint.empty()) a->setStatusTip(QString::fromStdString(item->Hint));
  if (item->Default) {
    QFont f = a->font();
    f.setBold(true);
    a->setFont(f);
  }
  QObject::connect(a, &QAction::triggered, a, [item] { item->Click(); });
}

}  // namespace

void FillMenu(QMenu& aMenu, plat::TMenuItem& aItem) {
  for (int i = 0; i < aItem.Count(); ++i) AddEntry(aMenu, aItem, i);
}

QMenuBar* CreateMenuBar(plat::TMainMenu& aMenu, QWidget* aParent) {
  auto* bar = new QMenuBar(aParent);
  plat::TMenuItem* root = aMenu.Items();
  for (int i = 0; i < root->Count(); ++i) {
    plat::TMenuItem* top = root->Items(i);
    if (!top->Visible) continue;
    QMenu* menu = bar->addMenu(QString::fromStdString(top->Caption));
    QObject::connect(menu, &QMenu::aboutToShow, menu, [menu, top] {
      menu->clear();
      // Runs before FillMenu so that entries the handler shows, hides or checks appear in this
      // same opening.
      if (top->OnClick) top->OnClick(top);  // a top entry's click runs as its menu opens
      FillMenu(*menu, *top);
    });
  }
  return bar;
}

void InstallPopupPresenter() {
  plat::SetPopupPresenter([](plat::TPopupMenu& aMenu, plat::TPoint aPoint) {
    QMenu menu;
    FillMenu(menu, *aMenu.Items());
    // exec returns only once the menu has closed, so the menu can live on the stack. Nothing opens
    // when every sub-item is hidden.
    if (!menu.isEmpty()) menu.exec(QPoint(aPoint.X, aPoint.Y));
  });
}

}  // namespace uiqt
