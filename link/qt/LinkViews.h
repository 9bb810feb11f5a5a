#pragma once
// The Qt views of the link's windows: registers the diagnostics window's view with the Qt form kit
// (platform/qt/QtFormKit.h, installed first). The controls' widgets come from the widget set the
// operator interface installs (plat::qt::SetControlWidgetFactory), so that is registered before a
// window opens. GUI thread, once after the QApplication exists.

namespace linkqt {

void RegisterLinkViews();

}  // namespace linkqt
