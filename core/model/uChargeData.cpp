/*
 * Follows one recharge or discharge from detection to its end and adds up the ampere-hours and
 * watt-hours read meanwhile. UpdateState drives the states from repeated active or inactive
 * reports, while the readings are integrated separately and whatever the state, so the caller
 * decides when to supply them. Elapsed times come from ticks rather than from dates.
 */
#include "core/model/uChargeData.h"

#include <cmath>

#include "platform/Clock.h"

TBaseChargeData::TBaseChargeData(TChargeType aType, double aQualifyTime)
    : fChargeType(aType), fQualifyTime(aQualifyTime) {
  TBaseChargeData::Reset();
}

void TBaseChargeData::Reset() {
  fStart = fStop = plat::TMoment();
  // The next episode is a record of its own.
  fTimeline = plat::TTimeline();
}

void TBaseChargeData::UpdateState(bool aActive) {
  const TChargeState old = fState;
  if (aActive) {
    switch (fState) {
      case csInactive:
        Reset();
        fState = csDetected;
        fStart = fTimeline.Begin();
        break;
      case csDetected:
        // Qualifying takes a later call, with strictly more than the qualify time elapsed; the
        // call that detects never qualifies.
        if (plat::TTick::Now().DaysSince(fStart.Tick()) > fQualifyTime) fState = csQualified;
        break;
      case csQualified: break;
    }
  } else if (fState != csInactive) {
    // Start and stop stay set after the end, so Duration keeps giving the finished episode's
    // length until the next one begins.
    fStop = fTimeline.Next();
    fState = csInactive;
  }
  // Called last, so a listener already sees the new state and times.
  if (fState != old && OnChangeState) OnChangeState(this, old, fState);
}

double TBaseChargeData::Duration() const {
  if (!fStart.IsSet()) return 0;
  return (fStop.IsSet() ? fStop.Tick() : plat::TTick::Now()).DaysSince(fStart.Tick());
}

int64_t TBaseChargeData::DurationMS() const {
  // 64-bit: a 32-bit count of milliseconds overflows after 24.8 days, which a long recharge exceeds.
  return static_cast<int64_t>(std::llround(Duration() * plat::MSecsPerDay));
}

TSystemEvent TBaseChargeData::SystemEvent() const {
  const bool recharge = fChargeType == ctRecharge;
  switch (fState) {
    case csInactive: return recharge ? seBatteryRechargeEnd : seBatteryDischargeEnd;
    case csDetected: return recharge ? seBatteryRechargeDetected : seBatteryDischargeDetected;
    case csQualified: return seNotAssigned;
  }
  return seNotAssigned;
}

// ---------------------------------------------------------------------------------------------

TChargeData::TChargeData(TChargeType aType, double aQualifyTime) : TBaseChargeData(aType, aQualifyTime) {}

void TChargeData::Reset() {
  TBaseChargeData::Reset();
  fTotalAmpHours = 0;
  fTotalWattHours = 0;
  fLastCurrentReading = fLastPowerReading = plat::TTick();
}

namespace {

// total += hours since the previous reading x value; the first reading only starts the count.
void Integrate(double& total, plat::TTick& previous, double value) {
  const plat::TTick now = plat::TTick::Now();
  // The new value is applied to the whole interval: 50 A read 6 minutes after the previous reading
  // adds 0.1 h x 50 = 5 Ah.
  if (previous.IsSet()) total += now.DaysSince(previous) * plat::HoursPerDay * value;
  previous = now;
}

}  // namespace

void TChargeData::AddCurrentReading(double aValue) {
  Integrate(fTotalAmpHours, fLastCurrentReading, aValue);
}

void TChargeData::AddPowerReading(double aValue) {
  Integrate(fTotalWattHours, fLastPowerReading, aValue);
}

TSimpleChargeData TChargeData::SimpleData() const {
  TSimpleChargeData d;
  // An episode merely detected is reported as not active, though its duration already counts.
  d.active = State() == csQualified;
  d.duration = DurationMS();
  d.totalAmpHours = fTotalAmpHours;
  d.totalWattHours = fTotalWattHours;
  return d;
}
