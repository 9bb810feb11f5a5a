// Tabs and cell layout drawn on the main thread while the scan thread changes what they show:
// statuses, voltages, currents, thermal states and disconnect flags. The drawing reads under the
// model's read guard as the views do; the writer takes the write guard as the scan thread does.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "core/base/UiServices.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/ModelLock.h"
#include "core/model/cell_type.h"
#include "core/model/tests/SystemTestModel.h"
#include "ui/Batt_display_type.h"
#include "ui/StatusImages.h"

namespace {

TEST(PageControlConcurrency, TabsAndLayoutWhileTheModelChanges) {
  systest::Model model(systest::TwoBatteries());
  model.Build();
  TQMSystemPageControl pc(nullptr);
  std::unique_ptr<plat::TImageList> images(uiimages::CreateBatteryStatusImages(nullptr));
  pc.SetImages(images.get());
  pc.SetTabWidth(50);
  pc.SetBounds(0, 0, 707, 354);
  for (int b = 0; b < model.S().BatteryCount(); ++b) {
    TBattery& battery = model.Battery(b);
    battery.SetPageControl(&pc);
    battery.ChildPageControl->SetImages(images.get());
    battery.ChildPageControl->SetTabWidth(50);
    battery.ChildPageControl->SetActivePageIndex(0);
    battery.ChildPageControl->GetStringThermalIcon = [](TQMStringTabSheet* s, plat::TIcon& icon) {
      TModelReadGuard g;
      icon.Image = static_cast<TBattery_string*>(s)->ThermalState() >= trWarn ? uiimages::kThermalAlarm
                                                                            : uiimages::kThermalNormal;
    };
  }
  pc.SetActivePageIndex(0);
  TBattery_display display(&pc);

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    TBattery_string& s1 = model.String(0, 0);
    TBattery& battery = model.Battery(0);
    for (int i = 0; !stop.load(); ++i) {
      TModelWriteGuard g;
      for (int c = 0; c < s1.CellCount(); ++c) s1.GetCells(c)->SetVoltage(2.0 + (i % 10) * 0.1, 1, 0);
      s1.OnAfterVoltageReadings(1);
      s1.SetCurrent(i % 2 ? -10.0 : 5.0);
      battery.ComputeCurrentFigures();
      s1.SetDisconnected(i % 3 == 0);
      if (i % 4 == 0) s1.ThermalDetected();
      if (i % 4 == 1) s1.ThermalWarn(1.0, TThermalObject{});
      if (i % 4 == 3) s1.ThermalClear();
      s1.UpdateStatus();
      battery.QueryAlarmState();
    }
  });

  std::set<std::string> captions;
  for (int round = 0; round < 300; ++round) {
    TModelReadGuard guard;
    for (int b = 0; b < pc.PageCount(); ++b) {
      plat::TRecordingCanvas c;
      pc.DrawTab(c, b, pc.TabRect(b), b == pc.ActivePageIndex());
      TBatteryPageControl* strings = static_cast<TBattery*>(pc.Page(b))->ChildPageControl;
      for (int s = 0; s < strings->PageCount(); ++s) {
        plat::TRecordingCanvas sc;
        strings->DrawTab(sc, s, strings->TabRect(s), s == strings->ActivePageIndex());
        const auto texts = sc.OfKind(plat::TRecordingCanvas::okText);
        ASSERT_FALSE(texts.empty());
        captions.insert(texts[0]->Text);
      }
    }
    display.DrawBatteries(model.S());
  }
  stop = true;
  writer.join();
  // Every caption is one the string can show: its name alone, or the blink's word.
  for (const std::string& c : captions)
    EXPECT_TRUE(c == "DISCONNECTED" || c.rfind("String: ", 0) == 0 || c.rfind("Chaîne", 0) == 0) << c;
}

}  // namespace
