#pragma once
// A value with low and high limits that raises alarms, and the limit record of a delayed alarm.
// A limit of 0 means "not set"; every comparison is strict, so a value equal to a limit is not in
// alarm. An alarm clears only once the value is back inside the limit by the hysteresis band.
// Each holds the limits of one kind (TAlarmableOf, TAlarmSettingOf): they take limits of that kind
// from the gate alone, and are never assigned over (which would put limits in place around it).

#include <functional>

#include "core/base/Limit.h"
#include "core/base/QMTypes.h"

class TAlarmable {
 public:
  using TNotify = std::function<void(TAlarmable& sender)>;

  explicit TAlarmable(TReadingType reading);
  TAlarmable(const TAlarmable&) = delete;
  TAlarmable& operator=(const TAlarmable&) = delete;

  bool Enabled() const { return fEnabled; }
  void SetEnabled(bool v) { fEnabled = v; }
  // The value, or 0 while disabled.
  double Value() const { return fEnabled ? fValue : 0.0; }
  void SetValue(double v);
  bool InAlarm() const { return fEnabled && Alarm != adNone; }
  bool UserEnded() const { return fUserEnded; }
  // Ends the present alarm on the operator's request.
  void ResetAlarm();

  // The limits, set only from the gate (TAlarmableOf).
  double HighLimit() const { return fHighLimit; }
  double LowLimit() const { return fLowLimit; }

  TAlarmDirection LastState = adNone;
  TAlarmDirection Alarm = adNone;
  TDateTime LastReading;
  double Hysteresis = 0;
  TReadingType Reading;
  TNotify OnAlarm;        // fired when Alarm changes
  TNotify OnValueChange;  // fired when a new value differs from the previous one

 private:
  template <class>
  friend class TAlarmableOf;
  double fHighLimit = 0;
  double fLowLimit = 0;
  double fValue = 0;
  bool fEnabled = true;
  bool fUserEnded = false;
};

// An alarmable value whose limits are of one kind, taken from the gate (TLimitGate) alone.
template <class Kind>
class TAlarmableOf : public TAlarmable {
 public:
  using TAlarmable::TAlarmable;
  void SetHighLimit(TLimit<Kind> aLimit) { fHighLimit = aLimit; }
  void SetLowLimit(TLimit<Kind> aLimit) { fLowLimit = aLimit; }
};

// Limits and delayed state of an alarm; the users count the delay.
class TAlarmSetting {
 public:
  TAlarmSetting() = default;
  TAlarmSetting(const TAlarmSetting&) = delete;
  TAlarmSetting& operator=(const TAlarmSetting&) = delete;

  // The limits, set only from the gate (TAlarmSettingOf).
  double HighLimit() const { return fHighLimit; }
  double LowLimit() const { return fLowLimit; }

  TAlarmDirection State = adNone;
  TAlarmDirection DelayedAlarmState = adNone;
  int32_t DelayedAlarmCount = 0;

  bool Alarmed() const { return State != adNone; }
  // Clears the state and the delay; the limits stay.
  void Reset();

 private:
  template <class>
  friend class TAlarmSettingOf;
  double fHighLimit = 0;
  double fLowLimit = 0;
};

// Limits of one kind, taken from the gate (TLimitGate) alone, and the delayed state of their alarm.
template <class Kind>
class TAlarmSettingOf : public TAlarmSetting {
 public:
  void SetHighLimit(TLimit<Kind> aLimit) { fHighLimit = aLimit; }
  void SetLowLimit(TLimit<Kind> aLimit) { fLowLimit = aLimit; }
};
