/*
 * Shows a form as a dialog window and hands the user's closing and key presses to it. The
 * constructor sets the window flags from the form, creates the child widgets and then runs Sync,
 * which runs again in full on each change notice of the binding. Closing, Escape and Enter are not
 * left to QDialog: they become Close or a button's Click on the form, and the base class takes
 * over only where there is no form or no button to press. The form may be gone before the view, so
 * each handler tests Form() first.
 */
#include "ui/qt/widgets/FormView.h"

#include <QCloseEvent>
#include <QKeyEvent>

#include "platform/StdCtrls.h"
#include "platform/qt/QtFormKit.h"
#include "ui/qt/widgets/ControlBinding.h"
#include "ui/qt/widgets/ControlText.h"
#include "ui/qt/widgets/WidgetFactory.h"

namespace uiqt {

namespace {

// Searches depth first, a button before its own children, and returns the first enabled match in
// control order. A disabled default or cancel button is passed over, so a later one can take its
// place.
plat::TButton* FindButton(plat::TControlBase& aRoot, bool aCancel) {
  for (int i = 0; i < aRoot.ControlCount(); ++i) {
    plat::TControlBase* c = aRoot.Controls(i);
    if (auto* b = dynamic_cast<plat::TButton*>(c); b && (aCancel ? b->Cancel : b->Default) && b->Enabled()) return b;
    if (plat::TButton* b = FindButton(*c, aCancel)) return b;
  }
  return nullptr;
}

}  // namespace

uint16_t VirtualKeyOf(int k) {
  // Qt's codes for these keys are the upper-case ASCII values, which are also the virtual key
  // codes: Key_A is 0x41 in both.
  if ((k >= Qt::Key_A && k <= Qt::Key_Z) || (k >= Qt::Key_0 && k <= Qt::Key_9)) return static_cast<uint16_t>(k);
  // Both ranges run without gaps, so F5 gives 0x70 + 4 = 0x74.
  if (k >= Qt::Key_F1 && k <= Qt::Key_F24) return static_cast<uint16_t>(0x70 + (k - Qt::Key_F1));
  switch (k) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return plat::VK_RETURN;
    case Qt::Key_Escape: return plat::VK_ESCAPE;
    case Qt::Key_Tab: return 0x09;
    case Qt::Key_Backspace: return 0x08;
    case Qt::Key_Space: return 0x20;
    case Qt::Key_Left: return 0x25;
    case Qt::Key_Up: return 0x26;
    case Qt::Key_Right: return 0x27;
    case Qt::Key_Down: return 0x28;
    case Qt::Key_Insert: return 0x2D;
    case Qt::Key_Delete: return 0x2E;
    default: return 0;
  }
}

QmFormView::QmFormView(plat::TForm& aForm) : QDialog(nullptr), binding_(new ControlBinding(this, &aForm)) {
  binding_->TopLevel = true;
  binding_->ForwardClicks = false;
  // CustomizeWindowHint switches off the default title bar buttons, so only those added below
  // appear.
  Qt::WindowFlags flags = Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint;
  if (aForm.BorderIcons & plat::biSystemMenu) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  if (aForm.BorderStyle != plat::bsDialog) {
    if (aForm.BorderIcons & plat::biMinimize) flags |= Qt::WindowMinimizeButtonHint;
    if (aForm.BorderIcons & plat::biMaximize) flags |= Qt::WindowMaximizeButtonHint;
  }
  if (aForm.FormStyle == plat::fsStayOnTop) flags |= Qt::WindowStaysOnTopHint;
  setWindowFlags(flags);
  setObjectName(QString::fromStdString(aForm.Name()));
  setAutoFillBackground(true);
  for (int i = 0; i < aForm.ControlCount(); ++i)
    if (plat::TControlBase* c = aForm.Controls(i)) CreateControlWidget(*c, this);
  // The kind of change is ignored, and Sync is called once by hand because nothing has been shown
  // yet.
  binding_->OnChanged = [this](unsigned) { Sync(); };
  Sync();
}

// The cast holds because the constructor bound a TForm. The result is null once the binding has no
// control.
plat::TForm* QmFormView::Form() const { return static_cast<plat::TForm*>(binding_->Control()); }

void QmFormView::Sync() {
  plat::TForm* f = Form();
  if (!f) return;
  setWindowTitle(QString::fromStdString(f->Caption()));
  // The controls that take their parent's font inherit it from here.
  ShowFont(*this, *binding_);
  QPalette p = palette();
  p.setColor(QPalette::Window, plat::qt::ToQColor(f->Color(), p));
  setPalette(p);
  // A menu bar above the client area makes the window that much taller.
  const QPoint o = binding_->ClientOffset;
  // A client area of 400 by 300 with an offset of (0, 22) gives a window of 400 by 322. For these
  // borders the size is also fixed against the user; for the others it is only set.
  if (f->BorderStyle == plat::bsDialog || f->BorderStyle == plat::bsSingle || f->BorderStyle == plat::bsToolWindow)
    setFixedSize(f->ClientWidth() + o.x(), f->ClientHeight() + o.y());
  else
    resize(f->ClientWidth() + o.x(), f->ClientHeight() + o.y());
}

void QmFormView::closeEvent(QCloseEvent* aEvent) {
  // The form decides: a modal form ends its run, another hides or stays.
  aEvent->ignore();
  if (plat::TForm* f = Form()) f->Close();
}

// QDialog calls this for Escape. Its own version would hide the window without asking the form, so
// it is used only when no form is left.
void QmFormView::reject() {
  plat::TForm* f = Form();
  if (!f) return QDialog::reject();
  if (plat::TButton* cancel = FindButton(*f, true))
    cancel->Click();
  else
    f->Close();
}

void QmFormView::keyPressEvent(QKeyEvent* aEvent) {
  plat::TForm* f = Form();
  if (!f) return QDialog::keyPressEvent(aEvent);
  uint16_t key = VirtualKeyOf(aEvent->key());
  // A key without a code skips the preview, since 0 is what a handler sets to consume a key.
  // KeyDown may change the key, and the test for Enter below sees the changed value, while QDialog
  // still gets the original event.
  if (f->KeyPreview && key) {
    f->KeyDown(key, ShiftOf(aEvent->modifiers(), {}));
    if (!key) return;  // consumed
  }
  if (key == plat::VK_RETURN) {
    if (plat::TButton* def = FindButton(*f, false)) {
      def->Click();
      return;
    }
  }
  QDialog::keyPressEvent(aEvent);
}

QWidget* CreateFormView(plat::TForm& aForm) { return new QmFormView(aForm); }

}  // namespace uiqt
