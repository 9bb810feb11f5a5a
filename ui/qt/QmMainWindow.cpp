#include "ui/qt/QmMainWindow.h"

#include <QApplication>

#include "platform/qt/QtFormKit.h"
#include "ui/QMMainForm.h"
#include "ui/qt/widgets/ControlBinding.h"

namespace uiqt {

QmMainWindow::QmMainWindow(TFrmQMMain& aForm) : QmFormView(aForm) {
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
  setModal(false);
  setMinimumSize(640, 400);
  qApp->installEventFilter(this);
}

QmMainWindow::~QmMainWindow() { qApp->removeEventFilter(this); }

void QmMainWindow::resizeEvent(QResizeEvent* aEvent) {
  QmFormView::resizeEvent(aEvent);
  if (plat::TForm* form = Form()) form->SetBounds(form->Left(), form->Top(), width(), height());
}

bool QmMainWindow::eventFilter(QObject* aWatched, QEvent* aEvent) {
  if (aEvent->type() != QEvent::KeyPress || !aWatched->isWidgetType()) return false;
  auto* widget = static_cast<QWidget*>(aWatched);
  if (widget->window() != this) return false;
  auto* key = static_cast<QKeyEvent*>(aEvent);
  // One key event is offered to every widget on its way up; the form sees it once.
  if (IsPreviewed(key)) return false;
  return Preview(key);
}

bool QmMainWindow::Preview(QKeyEvent* aEvent) {
  plat::TForm* form = Form();
  uint16_t code = VirtualKeyOf(aEvent->key());
  previewed_ = aEvent;
  previewedTime_ = aEvent->timestamp();
  previewedKey_ = aEvent->key();
  if (!form || !form->KeyPreview || !code) return false;
  form->KeyDown(code, ShiftOf(aEvent->modifiers(), {}));
  return code == 0;
}

bool QmMainWindow::IsPreviewed(const QKeyEvent* aEvent) const {
  return aEvent == previewed_ && aEvent->timestamp() == previewedTime_ && aEvent->key() == previewedKey_;
}

void QmMainWindow::keyPressEvent(QKeyEvent* aEvent) {
  const bool consumed = !IsPreviewed(aEvent) && Preview(aEvent);
  previewed_ = nullptr;
  // Escape belongs to the form (it cancels an ohmic scan); the main window is no dialog that it
  // closes.
  if (consumed || aEvent->key() == Qt::Key_Escape) {
    aEvent->accept();
    return;
  }
  QDialog::keyPressEvent(aEvent);
}

void RegisterMainWindowView() {
  plat::qt::RegisterFormView("TFrmQMMain", [](plat::TForm& aForm) -> QWidget* {
    auto* main = dynamic_cast<TFrmQMMain*>(&aForm);
    return main ? new QmMainWindow(*main) : CreateFormView(aForm);
  });
}

}  // namespace uiqt
