#include "core/model/uChargeData.h"

#include <cmath>

#include "platform/Clock.h"

TBaseChargeData::TBaseChargeData(TChargeType aType, double aQualifyTime)
    : fChargeType(aType), fQualifyTime(aQualifyTime) {
  TBaseChargeData::Reset();
}

void TBaseChargeData::Reset() {
  fStartTime = TDateTime(kChargeTimeUnset);
  fStopTime = TDateTime(kChargeTimeUnset);
}

void TBaseChargeData::UpdateState(bool aActive) {
  const TChargeState old = fState;
  const plat::TLocalInstant at = plat::NowInstant();
  const TDateTime now = at.local;
  if (aActive) {
    switch (fState) {
      case csInactive:
        Reset();
        fState = csDetected;
        fStartTime = now;
        fStartOffset = at.offset;
        break;
      case csDetected:
        if (now - fStartTime > fQualifyTime) fState = csQualified;
        break;
      case csQualified: break;
    }
  } else if (fState != csInactive) {
    fStopTime = now;
    fStopOffset = at.offset;
    fState = csInactive;
  }
  if (fState != old && OnChangeState) OnChangeState(this, old, fState);
}

double TBaseChargeData::Duration() const {
  if (!IsSet(fStartTime)) return 0;
  const TDateTime end = IsSet(fStopTime) ? StopInstant().Utc() : plat::NowUTC();
  return end - StartInstant().Utc();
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
  fLastCurrentReadingTime = TDateTime(kChargeTimeUnset);
  fLastPowerReadingTime = TDateTime(kChargeTimeUnset);
}

namespace {

// total += hours since the previous reading x value; the first reading only starts the count.
void Integrate(double& total, TDateTime& previous, double value) {
  const TDateTime now = plat::NowUTC();
  if (previous.value != kChargeTimeUnset) total += (now - previous) * plat::HoursPerDay * value;
  previous = now;
}

}  // namespace

void TChargeData::AddCurrentReading(double aValue) {
  Integrate(fTotalAmpHours, fLastCurrentReadingTime, aValue);
}

void TChargeData::AddPowerReading(double aValue) {
  Integrate(fTotalWattHours, fLastPowerReadingTime, aValue);
}

TSimpleChargeData TChargeData::SimpleData() const {
  TSimpleChargeData d;
  d.active = State() == csQualified;
  d.duration = DurationMS();
  d.totalAmpHours = fTotalAmpHours;
  d.totalWattHours = fTotalWattHours;
  return d;
}
