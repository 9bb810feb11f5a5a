#pragma once
// What the monitoring core relies on in the operator interface: the comparison of alarm limits,
// the tab-sheet base of a battery and the page control of its strings. The windows derive from
// these; the core itself never paints.

#include <functional>
#include <string>

#include "core/base/QMTypes.h"
#include "platform/Controls.h"

// True when two values differ by less than 1e-5 (alarm-limit comparisons).
bool FloatsEqual(double a, double b);

// The tab-sheet base of a battery: the battery's string tabs live in ChildPageControl.
class TBatteryPageControl;
class TQMBatteryTabSheet : public plat::TTabSheetBase {
 public:
  using plat::TTabSheetBase::TTabSheetBase;

  TBatteryPageControl* ChildPageControl = nullptr;  // assigned while the model is built

  std::string Caption() const override { return GetCaption(); }

  virtual std::string GetCaption() const = 0;
  virtual std::string GetSuffix() const = 0;
  virtual TAlarmState GetStatus() const = 0;
  virtual void SetStatus(TAlarmState value) = 0;
  virtual TAlarmState GetDisplayStatus() const = 0;
  virtual void SetDisplayStatus(TAlarmState value) = 0;
  virtual TChargeState GetRechargeState() const = 0;
};

// The page control of one battery, whose pages are its strings.
class TBatteryPageControl : public plat::TPageControlBase {
 public:
  explicit TBatteryPageControl(plat::TControlBase* owner = nullptr) : plat::TPageControlBase(owner) {}
};

// The operator interface's timed automatic alarm-level calculation (TCalculateAlarmsForm), given
// its chance at every daily rollover on the scan thread: it runs when it is due and posts its
// outcome to aNotificationHandle as WM_AUTOSET_RESULT. Nothing happens until the operator
// interface installs it.
class TQMDataGrid;
class TAutosetConfig;
namespace plat {
class IMessageSink;
}
using TTriggerAutosetTimerFunc = std::function<void(TQMDataGrid& aConfigGrid, plat::IMessageSink* aNotificationHandle,
                                                    TAutosetConfig& aAutosetConfig)>;
void SetTriggerAutosetTimer(TTriggerAutosetTimerFunc aFunc);
void TriggerAutosetTimer(TQMDataGrid& aConfigGrid, plat::IMessageSink* aNotificationHandle,
                         TAutosetConfig& aAutosetConfig);
