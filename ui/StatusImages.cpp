/*
 * Builds the image lists from picture names, where the order of adding decides each picture's
 * index. Make serves the 16 x 16 lists with fixed names, while the running list takes its names
 * from RunningFrame.
 */
#include "ui/StatusImages.h"

namespace uiimages {

namespace {
plat::TImageList* Make(plat::TComponent* AOwner, const char* aName, std::initializer_list<const char*> aImages) {
  auto* list = new plat::TImageList(AOwner);
  list->SetName(aName);
  list->SetSize(16, 16);
  for (const char* i : aImages) list->Add(i);
  return list;
}
}  // namespace

std::string RunningFrame(int aIndex) { return "running-" + std::to_string(aIndex); }

plat::TImageList* CreateRunningImages(plat::TComponent* AOwner) {
  auto* list = new plat::TImageList(AOwner);
  list->SetName("ilRunning");
  list->SetSize(36, 36);
  // Index and frame number agree: index 0 is "running-0" and the last, index 7, is "running-7".
  for (int i = 0; i < kRunningFrameCount; ++i) list->Add(RunningFrame(i));
  return list;
}

plat::TImageList* CreateBatteryStatusImages(plat::TComponent* AOwner) {
  // The bolt pictures follow at a distance of 3: green 0 becomes 3 and red 1 becomes 4, while grey
  // 2 has none.
  return Make(AOwner, "ilBatteryStatus",
              {kStatusGreen, kStatusRed, kStatusGrey, kStatusGreenBolt, kStatusRedBolt});
}

plat::TImageList* CreateThermalStringIcons(plat::TComponent* AOwner) {
  return Make(AOwner, "ilThermalStringIcons", {kThermalNormal, kThermalAlarm});
}

plat::TImageList* CreateAlertLevelImages(plat::TComponent* AOwner) {
  return Make(AOwner, "AlertViewImageList", {kAlertInfo, kAlertWarn, kAlertCritical});
}

plat::TImageList* CreateConnectionImages(plat::TComponent* AOwner) {
  return Make(AOwner, "ilConnected", {kConnectWarn, kConnected, kConnectWarnDim});
}

}  // namespace uiimages
