#include "ui/qt/QmMainWindow.h"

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
    binding->ClientOffset = QPoint(0, barHeight);
    binding->ApplyAll();
    for (QObject* child : children())
      if (auto* w = qobject_cast<QWidget*>(child); w && w != bar_)
        if (ControlBinding* b = ControlBinding::Of(w)) b->ApplyAll();
  }
}

void QmMainWindow::resizeEvent(QResizeEvent* aEvent) {
  QmFormView::resizeEvent(aEvent);
  bar_->setGeometry(0, 0, width(), bar_->height());
  const ControlBinding* binding = ControlBinding::Of(this);
  const int top = binding ? binding->ClientOffset.y() : 0;
  if (plat::TForm* form = Form()) form->SetBounds(form->Left(), form->Top(), width(), height() - top);
}

void RegisterMainWindowView() {
  plat::qt::RegisterFormView("TFrmQMMain", [](plat::TForm& aForm) -> QWidget* {
    auto* main = dynamic_cast<TFrmQMMain*>(&aForm);
    return main ? new QmMainWindow(*main) : CreateFormView(aForm);
  });
}

}  // namespace uiqt
