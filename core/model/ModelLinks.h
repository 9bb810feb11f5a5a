#pragma once
// How the leaves of the installation model (cells, temperature probes, current clamps, charge
// trackers) reach the string and battery that own them, and the notifications by which they report
// upwards. The string and battery classes implement the two interfaces; a leaf only ever holds a
// reference to its owner, never owns it.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/base/QMTypes.h"
#include "platform/Exceptions.h"

class TCell_panel;
class TBaseChargeData;
class TAlarmEvent;

// A call that the model's own rules forbid (a state move that is not allowed, a leaf without the
// owner it must have): a programming error of the caller, raised as an exception.
class EModelAssertion : public plat::EAssertionFailed {
 public:
  explicit EModelAssertion(const std::string& what) : plat::EAssertionFailed(what) {}
};

// What a leaf needs of the battery above its string.
class IModelBattery {
 public:
  virtual ~IModelBattery() = default;
  // The battery's configured name.
  virtual std::string UserLabel() const = 0;
  // The battery number, from 1.
  virtual int battery_id() const = 0;
  // A cell's alarm report on its way to the controller.
  virtual void HandleCellAlarm(TReadingType aReadingType, TAlarmDirection aPrevState,
                               TAlarmDirection aNewState, TCell_panel* aCell) = 0;
};

// What a leaf needs of the string that owns it.
class IModelString {
 public:
  virtual ~IModelString() = default;
  // The string's name.
  virtual std::string UserLabel() const = 0;
  // The string number within its battery, from 1.
  virtual int string_id() const = 0;
  // The owning battery; nullptr while the string has none.
  virtual IModelBattery* Battery() const = 0;
  // A cell's voltage or ohmic limit changed: the same-limit summaries are stale.
  virtual void AlarmsChanged() = 0;
  // The temperature limits of the string's probes.
  virtual float HT_limit() const = 0;
  virtual float LT_limit() const = 0;
};

// A finished alarm event handed upwards; the receiver owns it from the call on, also when it fails.
using TAlarmNotify = std::function<void(std::unique_ptr<TAlarmEvent> aEvent)>;

// A cell's alarm report: the direction before and after the reading.
using TCellAlarmNotify = std::function<void(TReadingType aReadingType, TAlarmDirection aPrevState,
                                            TAlarmDirection aNewState, TCell_panel* aCell)>;

// A charge tracker changed state.
using TChargeStateNotify =
    std::function<void(TBaseChargeData* aSender, TChargeState aOldState, TChargeState aNewState)>;
