#include "ui/qt/UiViews.h"

#include "platform/qt/QtFormKit.h"
#include "platform/qt/QtWidgetDump.h"
#include "ui/qt/AutosetViews.h"
#include "ui/qt/SmallDialogViews.h"
#include "ui/qt/widgets/ControlBinding.h"
#include "ui/qt/widgets/FormView.h"
#include "ui/qt/widgets/Icons.h"
#include "ui/qt/widgets/InputWidgets.h"
#include "ui/qt/widgets/Menus.h"
#include "ui/qt/widgets/WidgetFactory.h"

namespace uiqt {

void RegisterUiViews() {
  RegisterIcons();
  InstallPopupPresenter();
  RegisterInputWidgets();
  // Views of the layers below build their controls' widgets with this widget set.
  plat::qt::SetControlWidgetFactory(&CreateControlWidget);
  // The widget picture of a test run names the control each widget shows.
  plat::qt::SetWidgetControl([](const QWidget& aWidget) -> const plat::TControlBase* {
    const ControlBinding* binding = ControlBinding::Of(&aWidget);
    return binding ? binding->Control() : nullptr;
  });
  // The thermal pop-up: a dialog of 435 x 150 with the style's information or warning icon.
  plat::qt::RegisterFormView("TFormThermalAlert", &CreateFormView);
  // The settings password, the text dialog, the about box and their widgets.
  RegisterSmallDialogViews();
  RegisterAutosetViews();
  // The central-server dialog: 477 x 168, centred on the main window. Its port field takes what is
  // typed, a minus or a letter too: Apply names what is no port instead of storing another number.
  plat::qt::RegisterFormView("TFrmRemoteConnect", &CreateFormView);
}

}  // namespace uiqt
