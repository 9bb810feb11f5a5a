#pragma once
// A value with low and high limits that raises alarms, and the limit record of a delayed alarm.
// A limit of 0 means "not set"; every comparison is strict, so a value equal to a limit is not in
// alarm. An alarm clears only once the value is back inside the limit by the hysteresis band.

#include <functional>

#include "core/base/Limit.h"
#include "core/base/QMTypes.h"

class TAlarmable {
 public:
  using TNotify = std::function<void(TAlarmable& sender)>;

  explicit TAlarmable(TReadingType reading);

  bool Enabled() const { return fEnabled; }
  void SetEnabled(bool v) { fEnabled = v; }
  // The value, or 0 while disabled.
  double Value() const { return fEnabled ? fValue : 0.0; }
  void SetValue(double v);
  bool InAlarm() const { return fEnabled && Alarm != adNone; }
  bool UserEnded() const { return fUserEnded; }
  // Ends the present alarm on the operator's request.
  void ResetAlarm();

  // The limits, set only from the gate (TLimitGate).
  double HighLimit() const { return fHighLimit; }
  double LowLimit() const { return fLowLimit; }
  void SetHighLimit(TLimit aLimit) { fHighLimit = aLimit; }
  void SetLowLimit(TLimit aLimit) { fLowLimit = aLimit; }

  TAlarmDirection LastState = adNone;
  TAlarmDirection Alarm = adNone;
  TDateTime LastReading;
  double Hysteresis = 0;
  TReadingType Reading;
  TNotify OnAlarm;        // fired when Alarm changes
  TNotify OnValueChange;  // fired when a new value differs from the previous one

 private:
  TLimit fHighLimit;
  TLimit fLowLimit;
  double fValue = 0;
  bool fEnabled = true;
  bool fUserEnded = false;
};

// Limits and delayed state of an alarm; the users count the delay.
class TAlarmSetting {
 public:
  // The limits, set only from the gate (TLimitGate).
  double HighLimit() const { return fHighLimit; }
  double LowLimit() const { return fLowLimit; }
  void SetHighLimit(TLimit aLimit) { fHighLimit = aLimit; }
  void SetLowLimit(TLimit aLimit) { fLowLimit = aLimit; }

  TAlarmDirection State = adNone;
  TAlarmDirection DelayedAlarmState = adNone;
  int32_t DelayedAlarmCount = 0;

  bool Alarmed() const { return State != adNone; }
  // Clears the state and the delay; the limits stay.
  void Reset();

 private:
  TLimit fHighLimit;
  TLimit fLowLimit;
};
