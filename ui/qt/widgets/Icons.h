#pragma once
// The pictures of the operator interface, drawn in code and registered by name with the Qt form kit
// (platform/qt/QtFormKit.h): the status squares with and without the recharge bolt, the thermal
// icons of string tabs, and the alert levels. GUI thread.

namespace uiqt {

// Registers every picture (once; later calls do nothing).
void RegisterIcons();

}  // namespace uiqt
