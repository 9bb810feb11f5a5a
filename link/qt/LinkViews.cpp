/*
 * Registers a view factory for each of the link's form class names; a factory casts the form it is
 * given to the class its view needs.
 */
#include "link/qt/LinkViews.h"

#include "link/qt/CommportView.h"
#include "link/qt/DiagnosticsView.h"
#include "link/qt/HWScanView.h"
#include "platform/qt/QtFormKit.h"

namespace linkqt {

void RegisterLinkViews() {
  plat::qt::RegisterFormView("TDiagnostics_Form", [](plat::TForm& aForm) -> QWidget* {
    // A form of another class under this name gives null, so no view is built on a wrong cast.
    auto* form = dynamic_cast<TDiagnostics_Form*>(&aForm);
    return form ? new QmDiagnosticsView(*form) : nullptr;
  });
  plat::qt::RegisterFormView("THW_Scan_Form", [](plat::TForm& aForm) -> QWidget* {
    auto* form = dynamic_cast<THW_Scan_Form*>(&aForm);
    return form ? new QmHWScanView(*form) : nullptr;
  });
  plat::qt::RegisterFormView("TFrmCommportdlg", [](plat::TForm& aForm) -> QWidget* {
    auto* form = dynamic_cast<TFrmCommportdlg*>(&aForm);
    return form ? new QmCommportView(*form) : nullptr;
  });
}

}  // namespace linkqt
