/*
 * Shows a form as a dialog with a menu bar above a fixed client area, and keeps title and menu
 * texts in step with it. The form's change notices arrive through ControlChanged, while closing
 * requests go the other way, to the form's Close. The form may be destroyed before the view, which
 * then hides and stays inert.
 */
#include "link/qt/DiagnosticsView.h"

#include <QCloseEvent>
#include <QMenuBar>
#include <QVBoxLayout>

#include "link/qt/LinkViewParts.h"
#include "platform/Format.h"
#include "platform/qt/QtFormKit.h"

namespace linkqt {

QmDiagnosticsView::QmDiagnosticsView(TDiagnostics_Form& aForm) : QDialog(nullptr), form_(&aForm) {
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
  setObjectName(Text(aForm.Name()));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // The window takes its size from the layout, so the client's fixed size plus the menu bar's
  // height determines it.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  menuBar_ = new QMenuBar(this);
  FillMenuBar(menuBar_, *aForm.MainMenu1);
  layout->setMenuBar(menuBar_);
  // Control widgets get this child as parent, so their positions count from below the menu bar.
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
  SyncMenuTitles(menuBar_, *form_->MainMenu1);
}

// Here repaint() paints immediately, whereas update() would only queue a paint event.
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
