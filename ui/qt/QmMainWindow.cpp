#include "ui/qt/QmMainWindow.h"

#include "platform/qt/QtFormKit.h"
#include "ui/QMMainForm.h"

namespace uiqt {

QmMainWindow::QmMainWindow(TFrmQMMain& aForm) : QmFormView(aForm) {
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
  setModal(false);
  setMinimumSize(640, 400);
}

void QmMainWindow::resizeEvent(QResizeEvent* aEvent) {
  QmFormView::resizeEvent(aEvent);
  if (plat::TForm* form = Form()) form->SetBounds(form->Left(), form->Top(), width(), height());
}

void RegisterMainWindowView() {
  plat::qt::RegisterFormView("TFrmQMMain", [](plat::TForm& aForm) -> QWidget* {
    auto* main = dynamic_cast<TFrmQMMain*>(&aForm);
    return main ? new QmMainWindow(*main) : CreateFormView(aForm);
  });
}

}  // namespace uiqt
