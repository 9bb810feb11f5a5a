/*
 * Compares each new value with its limits and calls OnAlarm, then OnValueChange, once the new
 * state is stored.
 */
#include "core/base/Alarmable.h"

#include "platform/Clock.h"

TAlarmable::TAlarmable(TReadingType reading) : Reading(reading) {}

void TAlarmable::SetValue(double v) {
  if (!fEnabled) return;
  fUserEnded = false;
  const bool changed = v != fValue;
  fValue = v;
  LastReading = plat::Now();

  TAlarmDirection d = adNone;
  if (fHighLimit != 0 && v > fHighLimit) d = adHigh;
  // A low crossing wins when both limits are crossed (inverted limits).
  if (fLowLimit != 0 && v < fLowLimit) d = adLow;
  if (d == adNone) {
    // With a low limit of 10 and hysteresis of 1, an alarm raised at 9 holds at 10.5 and clears at
    // 11.
    if (Alarm == adLow && fLowLimit != 0 && v < fLowLimit + Hysteresis) d = adLow;
    else if (Alarm == adHigh && fHighLimit != 0 && v > fHighLimit - Hysteresis) d = adHigh;
  }
  if (d != Alarm) {
    // Saved before the callback, which may need the direction that just ended.
    LastState = Alarm;
    Alarm = d;
    if (OnAlarm) OnAlarm(*this);
  }
  if (changed && OnValueChange) OnValueChange(*this);
}

void TAlarmable::ResetAlarm() {
  if (Alarm == adNone) return;
  LastState = Alarm;
  Alarm = adNone;
  fUserEnded = true;
  if (OnAlarm) OnAlarm(*this);
}

void TAlarmSetting::Reset() {
  State = adNone;
  DelayedAlarmState = adNone;
  DelayedAlarmCount = 0;
}
