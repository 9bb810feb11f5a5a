/*
 * Drives alarmables and one alarm setting through fixed values and checks the resulting alarm
 * state, the events fired and what a reset leaves behind. Limits go in before the values they
 * judge, and state carries from one value to the next, so the order of the steps matters.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/base/Alarmable.h"
#include "core/model/tests/TestLimit.h"

namespace {
struct Recorder {
  std::vector<TAlarmDirection> alarms;
  int valueChanges = 0;
  // The handlers capture this recorder by address, so it must stay in place for as long as the
  // alarmable may fire.
  void Attach(TAlarmable& a) {
    a.OnAlarm = [this](TAlarmable& s) { alarms.push_back(s.Alarm); };
    a.OnValueChange = [this](TAlarmable&) { ++valueChanges; };
  }
};
}  // namespace

TEST(Alarmable, HysteresisSequences) {
  struct Step {
    double value;
    TAlarmDirection expected;
  };
  struct Case {
    double low, high, hysteresis;
    std::vector<Step> steps;
  } cases[] = {
      {2.0, 0, 0.5, {{1.9, adLow}, {2.3, adLow}, {2.5, adNone}}},
      {2.0, 0, 0, {{2.0, adNone}, {1.99, adLow}, {2.0, adNone}}},  // strict: equal is not alarmed
      {0, 5.0, 0.2, {{5.1, adHigh}, {4.9, adHigh}, {4.8, adNone}, {5.0, adNone}}},
      {6.0, 4.0, 0, {{5.0, adLow}}},  // inverted limits: low wins
      {0, 0, 0, {{5.0, adNone}, {-100, adNone}}},  // no limits, never alarmed
      {-3.0, 0, 0, {{-3.5, adLow}, {-2.0, adNone}}},  // a negative limit is set
      {2.0, 3.0, 0.5, {{3.5, adHigh}, {1.0, adLow}}},  // jumping across
  };
  // One alarmable serves all steps of a case. With low 2.0 and hysteresis 0.5, 2.3 is still adLow
  // only because 1.9 came before it; the alarm ends at 2.0 + 0.5 = 2.5. A limit of 0 counts as not
  // set.
  for (const auto& c : cases) {
    // The current's limits, the one kind a negative limit (a discharge) can be.
    TAlarmableOf<limitkind::Current> a(rtVoltage);
    a.SetLowLimit(qmtest::Limit(c.low));
    a.SetHighLimit(qmtest::Limit(c.high));
    a.Hysteresis = c.hysteresis;
    for (const auto& s : c.steps) {
      a.SetValue(s.value);
      EXPECT_EQ(a.Alarm, s.expected) << "low " << c.low << " high " << c.high << " value " << s.value;
    }
  }
}

TEST(Alarmable, EventsFireOnChangesOnly) {
  TAlarmableOf<limitkind::Voltage> a(rtVoltage);
  Recorder r;
  r.Attach(a);
  a.SetHighLimit(qmtest::Limit(2.5));
  a.SetValue(3.0);
  a.SetValue(3.0);
  EXPECT_EQ(r.valueChanges, 1);
  ASSERT_EQ(r.alarms.size(), 1u);
  // LastState is the state before the latest change: adNone after the rise to 3.0, adHigh once 2.0
  // ends the alarm.
  EXPECT_EQ(a.LastState, adNone);
  a.SetValue(2.0);
  EXPECT_EQ(r.alarms.size(), 2u);
  EXPECT_EQ(a.LastState, adHigh);
}

TEST(Alarmable, DisabledValuesAndOperatorReset) {
  TAlarmableOf<limitkind::Ohmic> a(rtOhmic);
  Recorder r;
  r.Attach(a);
  a.ResetAlarm();  // nothing to reset
  EXPECT_TRUE(r.alarms.empty());
  EXPECT_FALSE(a.UserEnded());

  a.SetLowLimit(qmtest::Limit(1.0));
  a.SetValue(0.5);
  EXPECT_TRUE(a.InAlarm());
  // Disabling hides the reading without losing it: Value() gives 0, yet the stored 0.5 returns on
  // enabling because the 2.0 in between was dropped.
  a.SetEnabled(false);
  EXPECT_EQ(a.Value(), 0.0);
  EXPECT_FALSE(a.InAlarm());
  a.SetValue(2.0);  // ignored while disabled
  a.SetEnabled(true);
  EXPECT_EQ(a.Value(), 0.5);
  a.ResetAlarm();
  EXPECT_TRUE(a.UserEnded());
  EXPECT_EQ(a.Alarm, adNone);
  EXPECT_EQ(a.LastState, adLow);
  a.SetValue(0.4);  // a new reading clears the operator's end and may alarm again
  EXPECT_FALSE(a.UserEnded());
  EXPECT_EQ(a.Alarm, adLow);
}

TEST(AlarmSetting, ResetKeepsLimits) {
  TAlarmSettingOf<limitkind::StringVoltage> s;
  s.SetHighLimit(qmtest::Limit(3));
  s.State = adHigh;
  s.DelayedAlarmState = adLow;
  s.DelayedAlarmCount = 2;
  EXPECT_TRUE(s.Alarmed());
  s.Reset();
  EXPECT_FALSE(s.Alarmed());
  EXPECT_EQ(s.DelayedAlarmCount, 0);
  EXPECT_EQ(s.HighLimit(), 3);
}
