/*
 * Builds a fixed-size dialog from a form's controls and hands closing requests back to that form.
 * The view observes the form from construction on, and a null form_ means the form is gone, so
 * every later use checks it first.
 */
#include "link/qt/CommportView.h"

#include <QCloseEvent>

#include "link/qt/LinkViewParts.h"
#include "platform/qt/QtFormKit.h"

namespace linkqt {

QmCommportView::QmCommportView(TFrmCommportdlg& aForm) : QDialog(nullptr), form_(&aForm) {
  Qt::WindowFlags flags = Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint;
  if (aForm.FormStyle == plat::fsStayOnTop) flags |= Qt::WindowStaysOnTopHint;
  setWindowFlags(flags);
  setObjectName(Text(aForm.Name()));
  setFixedSize(aForm.ClientWidth(), aForm.ClientHeight());
  for (int i = 0; i < aForm.ControlCount(); ++i)
    if (plat::TControlBase* c = aForm.Controls(i))
      if (QWidget* w = plat::qt::CreateControlWidget(*c, this)) w->setVisible(c->Visible());
  aForm.AddObserver(this);
  setWindowTitle(Text(aForm.Caption()));
}

QmCommportView::~QmCommportView() {
  if (form_) form_->RemoveObserver(this);
}

void QmCommportView::ControlChanged(plat::TControlBase&, unsigned aWhat) {
  if (form_ && (aWhat & plat::chAppearance)) setWindowTitle(Text(form_->Caption()));
}

// Without clearing form_, the destructor would call RemoveObserver on a form that no longer
// exists.
void QmCommportView::ControlDestroying(plat::TControlBase&) {
  form_ = nullptr;
  hide();
}

void QmCommportView::closeEvent(QCloseEvent* aEvent) {
  aEvent->ignore();
  if (form_) form_->Close();
}

// QDialog calls this on Escape; the base version would hide the dialog without the form's Cancel
// handling.
void QmCommportView::reject() {
  if (form_) form_->CancelBtn->Click();
}

}  // namespace linkqt
