#include "link/qt/DiagnosticsView.h"

#include <QCloseEvent>
#include <QMenu>
#include <QMenuBar>
#include <QVBoxLayout>

#include "platform/Format.h"
#include "platform/qt/QtFormKit.h"

namespace linkqt {

namespace {

QString Text(const std::string& s) { return QString::fromStdString(s); }

// A menu of the menu bar, filled from its item's sub-items each time it opens.
void FillOnShow(QMenu* aMenu, plat::TMenuItem* aItem) {
  QObject::connect(aMenu, &QMenu::aboutToShow, aMenu, [aMenu, aItem] {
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
      QObject::connect(a, &QAction::triggered, aMenu, [sub] { sub->Click(); });
    }
  });
}

}  // namespace

QmDiagnosticsView::QmDiagnosticsView(TDiagnostics_Form& aForm) : QDialog(nullptr), form_(&aForm) {
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
  setObjectName(Text(aForm.Name()));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  menuBar_ = new QMenuBar(this);
  plat::TMenuItem* root = aForm.MainMenu1->Items();
  for (int i = 0; i < root->Count(); ++i) FillOnShow(menuBar_->addMenu(Text(root->Items(i)->Caption)), root->Items(i));
  layout->setMenuBar(menuBar_);
  client_ = new QWidget(this);
  client_->setFixedSize(aForm.ClientWidth(), aForm.ClientHeight());
  client_->setAutoFillBackground(true);
  layout->addWidget(client_);
  for (int i = 0; i < aForm.ControlCount(); ++i)
    if (plat::TControlBase* c = aForm.Controls(i))
      if (QWidget* w = plat::qt::CreateControlWidget(*c, client_)) w->show();
  aForm.AddObserver(this);
  Sync();
}

QmDiagnosticsView::~QmDiagnosticsView() {
  if (form_) form_->RemoveObserver(this);
}

void QmDiagnosticsView::Sync() {
  if (!form_) return;
  setWindowTitle(Text(form_->Caption()));
  plat::TMenuItem* root = form_->MainMenu1->Items();
  const QList<QAction*> menus = menuBar_->actions();
  for (int i = 0; i < root->Count() && i < menus.size(); ++i) menus[i]->setText(Text(root->Items(i)->Caption));
}

void QmDiagnosticsView::ControlChanged(plat::TControlBase&, unsigned aWhat) {
  if (aWhat & plat::chAppearance) Sync();
  // The form is about to block the main thread: what it changed shows first.
  if (aWhat & plat::chRepaint) repaint();
}

void QmDiagnosticsView::ControlDestroying(plat::TControlBase&) {
  form_ = nullptr;
  hide();
}

void QmDiagnosticsView::closeEvent(QCloseEvent* aEvent) {
  // The form decides: a modal run ends with its close.
  aEvent->ignore();
  if (form_) form_->Close();
}

void QmDiagnosticsView::reject() {
  if (form_) form_->Close();
}

}  // namespace linkqt
