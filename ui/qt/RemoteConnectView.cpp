#include "ui/qt/RemoteConnectView.h"

#include <QLineEdit>
#include <QRegularExpression>
#include <QRegularExpressionValidator>

#include "platform/qt/QtFormKit.h"
#include "ui/FrmRemoteConnect.h"
#include "ui/qt/widgets/ControlBinding.h"
#include "ui/qt/widgets/FormView.h"

namespace uiqt {

namespace {

class RemoteConnectView final : public QmFormView {
 public:
  explicit RemoteConnectView(TFrmRemoteConnect& aForm) : QmFormView(aForm) {
    // The port is stored as a decimal number: the field refuses anything else as it is typed, so
    // Apply never meets a text it cannot store. Texts set by the form itself are not checked.
    for (QLineEdit* field : findChildren<QLineEdit*>("field")) {
      const ControlBinding* binding = ControlBinding::Of(field->parentWidget());
      if (binding && binding->Control() == aForm.edtPort)
        field->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), field));
    }
  }
};

}  // namespace

void RegisterRemoteConnectView() {
  plat::qt::RegisterFormView("TFrmRemoteConnect", [](plat::TForm& f) -> QWidget* {
    if (auto* dialog = dynamic_cast<TFrmRemoteConnect*>(&f)) return new RemoteConnectView(*dialog);
    return CreateFormView(f);
  });
}

}  // namespace uiqt
