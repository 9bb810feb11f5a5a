#pragma once
// The image lists of the main window's status pictures, by picture name (the Qt interface draws each
// name, ui/qt/widgets/Icons.h): the five battery and string status squares, the two thermal icons of
// string tabs, the three alert levels, the central-server connection icon and the frames of the
// running animation. Main thread.

#include <string>

#include "platform/ImgList.h"

namespace uiimages {

// Battery and string status, in image-index order: no alarm, alarmed, disabled, and the first two
// with a lightning bolt (recharge qualified).
inline constexpr const char* kStatusGreen = "status-green";
inline constexpr const char* kStatusRed = "status-red";
inline constexpr const char* kStatusGrey = "status-grey";
inline constexpr const char* kStatusGreenBolt = "status-green-bolt";
inline constexpr const char* kStatusRedBolt = "status-red-bolt";
// A string's thermal protection: 0 normal, 1 warn or cutoff.
inline constexpr const char* kThermalNormal = "thermal-normal";
inline constexpr const char* kThermalAlarm = "thermal-alarm";
// Alert levels: info, warn, critical.
inline constexpr const char* kAlertInfo = "alert-info";
inline constexpr const char* kAlertWarn = "alert-warn";
inline constexpr const char* kAlertCritical = "alert-critical";
// The central-server connection on the status bar, in image-index order: a warning frame, connected,
// and the other warning frame (the two frames alternate while the server cannot be reached).
inline constexpr const char* kConnectWarn = "connect-warn";
inline constexpr const char* kConnected = "connect-ok";
inline constexpr const char* kConnectWarnDim = "connect-warn-dim";

// The running animation beside the alerts, 36 x 36: frame i is "running-<i>", i from 0.
inline constexpr int kRunningFrameCount = 8;
std::string RunningFrame(int aIndex);

// Image lists owned by AOwner (nullptr: the caller frees them), 16 x 16 (the running frames 36 x 36).
plat::TImageList* CreateRunningImages(plat::TComponent* AOwner);
plat::TImageList* CreateBatteryStatusImages(plat::TComponent* AOwner);
plat::TImageList* CreateThermalStringIcons(plat::TComponent* AOwner);
plat::TImageList* CreateAlertLevelImages(plat::TComponent* AOwner);
plat::TImageList* CreateConnectionImages(plat::TComponent* AOwner);

}  // namespace uiimages
