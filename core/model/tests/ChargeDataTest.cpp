// Discharge and recharge trackers: detection, qualification and end on the wall clock, durations,
// and the integration of currents and powers.

#include <gtest/gtest.h>

#include <vector>

#include "CellTestModel.h"
#include "core/model/uChargeData.h"

namespace {

using celltest::Clock;

constexpr double kFiveSeconds = 5 * plat::OneSecond;

struct Change {
  TChargeState from, to;
  bool operator==(const Change&) const = default;
};

}  // namespace

TEST(ChargeTrackers, DetectionQualificationAndEnd) {
  // Each step: seconds since the first update, the update, the state after it, the change
  // reported by it (from == to: none).
  struct Step {
    double at;
    bool active;
    TChargeState state;
    Change change;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"qualifies only after more than the qualify time",
       {{0, true, csDetected, {csInactive, csDetected}},
        {3, true, csDetected, {csDetected, csDetected}},
        {6, true, csQualified, {csDetected, csQualified}},
        {7, true, csQualified, {csQualified, csQualified}},
        {9, false, csInactive, {csQualified, csInactive}}}},
      {"too short an episode ends from detected",
       {{0, true, csDetected, {csInactive, csDetected}}, {3, false, csInactive, {csDetected, csInactive}}}},
      {"an inactive update while inactive reports nothing",
       {{0, false, csInactive, {csInactive, csInactive}}, {1, false, csInactive, {csInactive, csInactive}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clock clock;
    TChargeData t(ctDischarge, kFiveSeconds);
    std::vector<Change> changes;
    TBaseChargeData* sender = nullptr;
    t.OnChangeState = [&](TBaseChargeData* s, TChargeState a, TChargeState b) {
      sender = s;
      changes.push_back({a, b});
    };
    double now = 0;
    for (const auto& s : c.steps) {
      clock.AdvanceSeconds(s.at - now);
      now = s.at;
      changes.clear();
      t.UpdateState(s.active);
      EXPECT_EQ(t.State(), s.state) << "at " << s.at;
      std::vector<Change> expected;
      if (s.change.from != s.change.to) expected.push_back(s.change);
      EXPECT_EQ(changes, expected) << "at " << s.at;
    }
    if (sender) {
      EXPECT_EQ(sender, &t);
    }
  }
}

TEST(ChargeTrackers, DurationFollowsTheClockUntilTheStop) {
  Clock clock;
  TChargeData t(ctRecharge, kFiveSeconds);
  EXPECT_EQ(t.Duration(), 0);
  EXPECT_EQ(t.DurationMS(), 0);
  EXPECT_FALSE(t.SimpleData().active);

  t.UpdateState(true);
  clock.AdvanceSeconds(2.5);
  EXPECT_EQ(t.DurationMS(), 2500);
  clock.AdvanceSeconds(4);
  t.UpdateState(true);
  EXPECT_EQ(t.DurationMS(), 6500);
  EXPECT_TRUE(t.SimpleData().active);
  EXPECT_EQ(t.SimpleData().duration, 6500);

  t.UpdateState(false);
  clock.AdvanceSeconds(100);
  EXPECT_EQ(t.DurationMS(), 6500);
  EXPECT_FALSE(t.SimpleData().active);
  EXPECT_EQ(t.SimpleData().duration, 6500);
}

TEST(ChargeTrackers, DurationOfAMonthLongRechargeDoesNotWrap) {
  // More than 2^31 milliseconds (24.8 days).
  Clock clock;
  TChargeData t(ctRecharge, kFiveSeconds);
  t.UpdateState(true);
  clock.AdvanceSeconds(30.0 * 86400);
  EXPECT_EQ(t.DurationMS(), int64_t{30} * 86400 * 1000);
  EXPECT_EQ(t.SimpleData().duration, int64_t{2592000000});
}

TEST(ChargeTrackers, AmpAndWattHoursIntegrateBetweenReadings) {
  Clock clock;
  TChargeData t(ctDischarge, kFiveSeconds);
  t.SetEventId(17);
  t.SetFilename("episode.temp");
  t.UpdateState(true);

  // The first reading after the start only starts the count.
  t.AddCurrentReading(-50);
  t.AddPowerReading(-2400);
  EXPECT_EQ(t.TotalAmpHours(), 0);
  clock.AdvanceSeconds(3600);
  t.AddCurrentReading(-50);
  t.AddPowerReading(-2400);
  EXPECT_NEAR(t.TotalAmpHours(), -50, 1e-6);
  EXPECT_NEAR(t.TotalWattHours(), -2400, 1e-6);
  clock.AdvanceSeconds(1800);
  t.AddCurrentReading(-20);
  EXPECT_NEAR(t.TotalAmpHours(), -60, 1e-6);
  EXPECT_NEAR(t.SimpleData().totalAmpHours, -60, 1e-6);

  // A new episode starts from nothing, but keeps the event and the file of the tracker.
  t.UpdateState(false);
  clock.AdvanceSeconds(10);
  t.UpdateState(true);
  EXPECT_EQ(t.TotalAmpHours(), 0);
  EXPECT_EQ(t.TotalWattHours(), 0);
  t.AddCurrentReading(-50);
  EXPECT_EQ(t.TotalAmpHours(), 0);
  EXPECT_EQ(t.EventId(), 17);
  EXPECT_EQ(t.Filename(), "episode.temp");
}

TEST(ChargeTrackers, SystemEventOfEachState) {
  Clock clock;
  const struct {
    TChargeType type;
    TSystemEvent inactive, detected;
  } cases[] = {{ctRecharge, seBatteryRechargeEnd, seBatteryRechargeDetected},
               {ctDischarge, seBatteryDischargeEnd, seBatteryDischargeDetected}};
  for (const auto& c : cases) {
    TChargeData t(c.type, kFiveSeconds);
    EXPECT_EQ(t.ChargeType(), c.type);
    EXPECT_EQ(t.SystemEvent(), c.inactive);
    t.UpdateState(true);
    EXPECT_EQ(t.SystemEvent(), c.detected);
    clock.AdvanceSeconds(6);
    t.UpdateState(true);
    EXPECT_EQ(t.SystemEvent(), seNotAssigned);
    t.UpdateState(false);
    EXPECT_EQ(t.SystemEvent(), c.inactive);
  }
}

// The wall clock steps back or forward by a minute, an hour or a day during an episode (3 s after
// its start, 2 s before a reading): the episode qualifies after more than the qualify time of the
// monotonic clock, lasts what passed on it, a reading of -50 A an hour after the previous one adds
// -50 Ah, and its stop is never named before its start, whatever the step.
TEST(ChargeTrackers, AStepOfTheWallClockChangesNoQualifyingDurationOrCharge) {
  for (const double step : {-60.0, -3600.0, -86400.0, 60.0, 3600.0, 86400.0}) {
    SCOPED_TRACE(step);
    Clock clock;
    TChargeData t(ctDischarge, kFiveSeconds);
    t.UpdateState(true);
    t.AddCurrentReading(-50);
    clock.AdvanceSeconds(3);
    clock.StepSeconds(step);
    t.UpdateState(true);
    EXPECT_EQ(t.State(), csDetected);
    EXPECT_EQ(t.DurationMS(), 3000);
    clock.AdvanceSeconds(3);
    t.UpdateState(true);
    EXPECT_EQ(t.State(), csQualified);
    clock.AdvanceSeconds(3594);
    t.AddCurrentReading(-50);
    EXPECT_NEAR(t.TotalAmpHours(), -50, 1e-6);
    t.UpdateState(false);
    // The stop is named forward: the start plus the hour that passed after a step back (before,
    // the stepped wall clock, before the start for a step back of an hour or more), the wall clock
    // after a step forward.
    const int64_t named = plat::DateTimeToUnix(t.StopInstant().Utc()) - plat::DateTimeToUnix(t.StartInstant().Utc());
    EXPECT_EQ(named, step < 0 ? 3600 : 3600 + static_cast<int64_t>(step));
    EXPECT_EQ(t.Stop().Tick(), plat::TTick::Now());
    clock.StepSeconds(-step);
    EXPECT_EQ(t.DurationMS(), 3600 * 1000);
  }
}

// An episode across a change of daylight saving counts the hours that passed: its totals and its
// duration do not take the local clock's jump of an hour, and its start and stop name their
// instants (the stop after the start also when the local clock shows it earlier).
TEST(ChargeTrackers, AnEpisodeAcrossADaylightSavingChangeCountsTheHoursThatPassed) {
  qmtest::ScopedTimeZone zone("Europe/Berlin");
  plat::ManualClock clock;
  plat::ScopedClock use(clock);
  struct Case {
    const char* what;
    int64_t start;       // UTC, 20 minutes before the change
    const char* stopAt;  // the local clock at the stop, 40 minutes later
  } cases[] = {
      {"autumn", plat::DateTimeToUnix(plat::EncodeDateTime(2026, 10, 25, 0, 40, 0, 0)), "02:20:00"},
      {"spring", plat::DateTimeToUnix(plat::EncodeDateTime(2026, 3, 29, 0, 40, 0, 0)), "03:20:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clock.SetUnixMicros(c.start * 1'000'000);
    TChargeData t(ctDischarge, kFiveSeconds);
    t.UpdateState(true);
    t.AddCurrentReading(-60);
    for (int i = 0; i < 4; ++i) {
      clock.Advance(std::chrono::minutes(10));
      t.UpdateState(true);
      t.AddCurrentReading(-60);
    }
    t.UpdateState(false);
    EXPECT_NEAR(t.TotalAmpHours(), -40, 1e-6);
    EXPECT_EQ(t.DurationMS(), 40 * 60 * 1000);
    EXPECT_EQ(plat::FormatDateTime("hh:nn:ss", t.StopTime()), c.stopAt);
    EXPECT_EQ(plat::DateTimeToUnix(t.StartInstant().Utc()), c.start);
    EXPECT_EQ(plat::DateTimeToUnix(t.StopInstant().Utc()), c.start + 40 * 60);
  }
}
