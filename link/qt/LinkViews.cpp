#include "link/qt/LinkViews.h"

#include "link/qt/DiagnosticsView.h"
#include "platform/qt/QtFormKit.h"

namespace linkqt {

void RegisterLinkViews() {
  plat::qt::RegisterFormView("TDiagnostics_Form", [](plat::TForm& aForm) -> QWidget* {
    auto* form = dynamic_cast<TDiagnostics_Form*>(&aForm);
    return form ? new QmDiagnosticsView(*form) : nullptr;
  });
}

}  // namespace linkqt
