#pragma once
// The thermal alerts of the alerts view: a string in thermal runaway (its level and text follow the
// string's thermal state, counting down while it warns) and a tripped thermal warning relay on a
// control unit. A string alert keeps the string's battery and string numbers and looks the string up
// in the system model at each use (under the model's read guard), so it outlives a rebuilt model: a
// string that is gone counts as no string. Main thread.

#include "ui/AlertsView.h"

class TBattery_string;
class TQMSystem;

class TThermalAlert : public TAlert {
 public:
  // aSystem outlives the alert (the controller's one system model).
  TThermalAlert(const TQMSystem& aSystem, const TBattery_string& aString, TAlertNotify aOnClick);
  TThermalAlert(const TQMSystem& aSystem, int aBatteryNo, int aStringNo, TAlertNotify aOnClick);

  // From the thermal state: trNotStarted and trDetected alInfo, trWarn alWarn, trCutoff
  // alCritical; alWarn without a string.
  TAlertLevel GetLevel() const override;
  // trNotStarted: "Re-arm" when the string is disconnected, else "Dismiss"; trWarn: "Delay";
  // other states none. Without a string: "Dismiss", so that the operator can clear it.
  std::string GetActionText() const override;
  // While the state is trDetected or trWarn.
  bool GetRequiresUpdates() const override;
  // The string's thermal-state text; "Thermal alert" without a string.
  std::string GetText(bool aScanning) const override;
  // A TThermalAlert for the same string.
  bool Equals(const TAlert& aOther) const override;
  TAlertTarget Target() const override { return TAlertTarget::String(fBatteryNo, fStringNo); }

  int BatteryNo() const { return fBatteryNo; }
  int StringNo() const { return fStringNo; }
  // The string, or nullptr when the model has it no more; the caller holds the read guard while
  // it uses it.
  TBattery_string* GetString() const;

 private:
  const TQMSystem& fSystem;
  int fBatteryNo, fStringNo;
};

class TThermalHardwareAlert : public TAlert {
 public:
  TThermalHardwareAlert(int aCUNo, TAlertNotify aOnClick);
  // Format of "alertTRCWarnRelay" ("Thermal warning relay tripped on: CU %d").
  std::string GetText(bool aScanning) const override;
  // "alertActionResetWarn" ("Clear relay").
  std::string GetActionText() const override;
  // A TThermalHardwareAlert for the same control unit.
  bool Equals(const TAlert& aOther) const override;
  TAlertTarget Target() const override { return TAlertTarget::ControlUnit(fCUNo); }
  int CUNo() const { return fCUNo; }

 private:
  int fCUNo;
};
