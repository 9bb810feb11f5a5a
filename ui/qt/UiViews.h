#pragma once
// The Qt views of the operator interface's forms and what they draw with: registers the pictures,
// the pop-up menus and the view of every form class that has one with the Qt form kit
// (platform/qt/QtFormKit.h, installed first). GUI thread, once after the QApplication exists.

namespace uiqt {

void RegisterUiViews();

}  // namespace uiqt
