#pragma once
// The alert of a control unit the system disabled: it stopped answering and its loop could not be
// healed, so its strings are not monitored. The main window adds it when it learns that the unit's
// strings are lost and removes it when they are back; nothing to click. Main thread.

#include "ui/AlertsView.h"

class TUnitDisabledAlert : public TAlert {
 public:
  explicit TUnitDisabledAlert(int aCUNo);
  // Format of "alertUnitDisabled" ("Control unit %d not answering: its strings are not monitored").
  std::string GetText(bool aScanning) const override;
  // None: the unit comes back by itself when it answers a comms check.
  std::string GetActionText() const override { return {}; }
  // A TUnitDisabledAlert for the same control unit.
  bool Equals(const TAlert& aOther) const override;
  TAlertTarget Target() const override { return TAlertTarget::ControlUnit(fCUNo); }

 private:
  int fCUNo;
};
