/*
 * Hosts the main form in a top-level window and links Qt's events to it. Construction puts the
 * menu bar on top and moves the bound controls down by its height; resizing later takes that
 * height off again before the form gets its new bounds. Key presses are caught in an
 * application-wide event filter, and the handler at the window itself previews a key the filter
 * has not recorded. Both share the record of the last previewed event.
 */
#include "ui/qt/QmMainWindow.h"

#include <QApplication>
#include <QHelpEvent>
#include <QToolTip>

#include "platform/qt/QtFormKit.h"
#include "ui/QMMainForm.h"
#include "ui/qt/widgets/ControlBinding.h"
#include "ui/qt/widgets/Menus.h"

namespace uiqt {

QmMainWindow::QmMainWindow(TFrmQMMain& aForm) : QmFormView(aForm) {
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
  setModal(false);
  setMinimumSize(640, 400);
  bar_ = CreateMenuBar(*aForm.MainMenu1, this);
  bar_->setObjectName("MainMenu1");
  const int barHeight = bar_->sizeHint().height();
  bar_->setGeometry(0, 0, aForm.ClientWidth(), barHeight);
  // The form's client area starts below the menu bar, as a window's does.
  if (ControlBinding* binding = ControlBinding::Of(this)) {
    // With a bar 22 pixels high, a control at form y 10 lands at window y 32. The children are
    // applied again because the base class placed them before this offset was set.
    binding->ClientOffset = QPoint(0, barHeight);
    binding->ApplyAll();
    for (QObject* child : children())
      if (auto* w = qobject_cast<QWidget*>(child); w && w != bar_)
        if (ControlBinding* b = ControlBinding::Of(w)) b->ApplyAll();
  }
  // A filter on the window alone would miss keys that a focused child accepts, since those never
  // travel up. The destructor takes the filter off again.
  qApp->installEventFilter(this);
}

QmMainWindow::~QmMainWindow() { qApp->removeEventFilter(this); }

void QmMainWindow::resizeEvent(QResizeEvent* aEvent) {
  QmFormView::resizeEvent(aEvent);
  bar_->setGeometry(0, 0, width(), bar_->height());
  const ControlBinding* binding = ControlBinding::Of(this);
  const int top = binding ? binding->ClientOffset.y() : 0;
  // The form's height excludes the bar: a window 722 high with an offset of 22 gives the form 700.
  if (plat::TForm* form = Form()) form->SetBounds(form->Left(), form->Top(), width(), height() - top);
}

bool QmMainWindow::eventFilter(QObject* aWatched, QEvent* aEvent) {
  if (aEvent->type() == QEvent::ToolTip) return StatusBarToolTip(aWatched, static_cast<QHelpEvent*>(aEvent));
  if (aEvent->type() != QEvent::KeyPress || !aWatched->isWidgetType()) return false;
  auto* widget = static_cast<QWidget*>(aWatched);
  if (widget->window() != this) return false;
  auto* key = static_cast<QKeyEvent*>(aEvent);
  // One key event is offered to every widget on its way up; the form sees it once.
  if (IsPreviewed(key)) return false;
  return Preview(key);
}

bool QmMainWindow::StatusBarToolTip(QObject* aWatched, QHelpEvent* aEvent) {
  auto* form = dynamic_cast<TFrmQMMain*>(Form());
  const ControlBinding* binding = form ? ControlBinding::ForControl(form->StatusBar) : nullptr;
  if (!binding || aWatched != binding->Widget()) return false;
  // The bar's hint depends on the panel under the cursor, which the bar's own binding cannot tell.
  const std::string hint = form->StatusBarHint(aEvent->pos().x(), aEvent->pos().y());
  // An empty hint must also remove the tip still showing from a neighbouring panel.
  if (hint.empty())
    QToolTip::hideText();
  else
    QToolTip::showText(aEvent->globalPos(), QString::fromStdString(hint), binding->Widget(), QRect(), HintTime());
  return true;
}

bool QmMainWindow::Preview(QKeyEvent* aEvent) {
  plat::TForm* form = Form();
  uint16_t code = VirtualKeyOf(aEvent->key());
  // Recorded before the early return, so a key without a virtual code also counts as seen.
  previewed_ = aEvent;
  previewedTime_ = aEvent->timestamp();
  previewedKey_ = aEvent->key();
  if (!form || !form->KeyPreview || !code) return false;
  // KeyDown takes the code by reference; the form sets it to 0 to consume the key, and the filter
  // then stops the event.
  form->KeyDown(code, ShiftOf(aEvent->modifiers(), {}));
  return code == 0;
}

bool QmMainWindow::IsPreviewed(const QKeyEvent* aEvent) const {
  // The stored pointer is compared but never dereferenced, as its event may already be gone.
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
