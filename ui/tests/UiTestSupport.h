#pragma once
// Helpers of the operator interface's tests: text widths of a fixed measure, tab sheets whose
// battery or string state a test sets directly, and an observer that counts what a control
// announced.

#include <string>
#include <vector>

#include "core/base/UiServices.h"
#include "platform/Controls.h"

namespace uitest {

// 7 pixels a character, 8 in bold.
class FixedWidths {
 public:
  FixedWidths()
      : hook_([](std::string_view text, const plat::TFont& font) {
          return static_cast<int>(text.size()) * (font.Bold ? 8 : 7);
        }) {}

 private:
  plat::TScopedTextWidthHook hook_;
};

class FakeBatterySheet : public TQMBatteryTabSheet {
 public:
  explicit FakeBatterySheet(plat::TPageControlBase* pc, std::string name = "Battery: 1") : caption(std::move(name)) {
    SetPageControl(pc);
  }
  std::string GetCaption() const override { return caption; }
  std::string GetSuffix() const override { return suffix; }
  TAlarmState GetStatus() const override { return status; }
  void SetStatus(TAlarmState v) override { status = v; }
  TAlarmState GetDisplayStatus() const override { return displayStatus; }
  void SetDisplayStatus(TAlarmState v) override { displayStatus = v; }
  TChargeState GetRechargeState() const override { return recharge; }

  std::string caption, suffix;
  TAlarmState status = asNoAlarm, displayStatus = asNoData;
  TChargeState recharge = csInactive;
};

class FakeStringSheet : public TQMStringTabSheet {
 public:
  FakeStringSheet(plat::TPageControlBase* pc, std::string name) : name_(std::move(name)) { SetPageControl(pc); }
  std::string Caption() const override { return voltage.empty() ? name_ : name_ + ": " + voltage + " V"; }
  std::string string_user_name() const override { return name_; }
  TAlarmState Status() const override { return status; }
  TChargeState RechargeState() const override { return recharge; }
  bool Disconnected() const override { return disconnected; }
  void SetDisplayStatus(TAlarmState s) override { displayStatus = s; }
  int GetTabWidth() const override { return plat::TextWidth(Caption(), PageControl()->Font()) + 15; }

  std::string voltage;
  TAlarmState status = asNoAlarm, displayStatus = asNoData;
  TChargeState recharge = csInactive;
  bool disconnected = false;

 private:
  std::string name_;
};

// Counts the changes a control announces, by kind.
class ChangeCounter final : public plat::IControlObserver {
 public:
  explicit ChangeCounter(plat::TControlBase& c) : control_(&c) { c.AddObserver(this); }
  ~ChangeCounter() override {
    if (control_) control_->RemoveObserver(this);
  }
  void ControlChanged(plat::TControlBase&, unsigned what) override {
    if (what & plat::chAppearance) ++repaints;
    if (what & plat::chBounds) ++moves;
  }
  // A part repainted alone (the rest of the control is not).
  void ControlAreaChanged(plat::TControlBase&, const plat::TRect& aRect) override { areas.push_back(aRect); }
  void ControlDestroying(plat::TControlBase&) override { control_ = nullptr; }
  int repaints = 0, moves = 0;
  std::vector<plat::TRect> areas;

 private:
  plat::TControlBase* control_;
};

}  // namespace uitest
