#pragma once
// The Qt views of the link's windows: registers the views of the diagnostics window, the hardware
// search and the BMS port dialog with the Qt form kit (platform/qt/QtFormKit.h, installed first).
// The controls' widgets come from the widget set the operator interface installs
// (plat::qt::SetControlWidgetFactory), so that is registered before a window opens. GUI thread, once after the QApplication exists.

namespace linkqt {

void RegisterLinkViews();

}  // namespace linkqt
