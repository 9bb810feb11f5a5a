#pragma once
// TScanSchedule: the controller's scan schedule and its kept moments: the voltage and ohmic
// intervals and the daily scan time, the last pass of each kind and the last rollover, where each
// next one falls on the day's grid and whether it is due; and the moments of the scan's run (its
// start and stop, the pass's trigger, the day's record of data sets, the last stored readings).
//
// Two clocks: the wall clock names each pass and places the next one on the day's grid; whether it
// is due is measured on the monotonic clock from the last one, so that a step of the wall clock
// never stops or hurries a pass.
// Locks: none of its own. The intervals and the daily time are atomics (the main thread sets them,
// the scan thread reads them); each kept moment is one value written and read whole (the scan
// thread writes, any thread reads). LastPassTime, Trigger and DayRecord are the scan thread's;
// VoltageSpan and ImpedanceSpan the main thread's.

#include <atomic>
#include <cstdint>

#include "core/base/QMTypes.h"
#include "platform/Clock.h"

class TScanSchedule {
 public:
  std::atomic<uint8_t> VInterval{1}, ZInterval{24};  // hours
  double VoltageSpan = 0, ImpedanceSpan = 0;         // the same as spans of days
  std::atomic<double> DailyTime{0};                  // the daily scan time, a fraction of a day
  // The last scan of each kind and the last rollover: the names place the next one on the day's
  // grid, the ticks time them.
  plat::TKeptMoment LastV, LastZ, LastSave;
  // The wall-clock time of the last pass start: a pass on a later date has passed a midnight.
  TDateTime LastPassTime{0};
  // Scanning's start and stop, named on the timeline of the run (unset: none since the program
  // started).
  plat::TTimeline ScanRecord;
  plat::TKeptMoment ScanStart, ScanStop;
  // When the pass was chosen: what its data set in the day's grid is named after.
  plat::TMoment Trigger;
  // The day's data sets are a record: each named after the one before it; a rollover begins the
  // next day's.
  plat::TTimeline DayRecord;
  // When readings were last stored (unset: the first pass of a start stores).
  std::atomic<plat::TTick> LastVSaveTick{};

  // The defaults at a construction: voltage hourly, ohmic daily, both last a day before aNow, the
  // day closed at aNow.
  void Reset(TDateTime aNow, plat::TTick aTick);
  void SetVInterval(uint8_t aHours);
  void SetZInterval(uint8_t aHours);
  // Daily scan time := fractional part of aMinutes / 1440.
  void SetDailyMinutes(int aMinutes);
  int DailyMinutes() const;

  // Where the next scheduled scan of each kind falls on the day's grid, from the last one (the
  // ohmic one after a last at aLast).
  TDateTime NextVScanTime() const;
  TDateTime NextZScanTime(TDateTime aLast) const;
  // The local time at which the next voltage pass is due as the clocks stand (aNow when it is due),
  // with aTick where the monotonic clock stands or will stand then.
  TDateTime NextVScanDue(TDateTime aNow, plat::TTick* aTick) const;
  // The schedule's next pass of each kind, and the daily rollover, are due at aNow (aTick).
  bool VScanDue(TDateTime aNow, plat::TTick aTick) const;
  bool ZScanDue(TDateTime aNow, plat::TTick aTick) const;
  bool RolloverDue(TDateTime aNow, plat::TTick aTick) const;
  // The daily scan time of the last rollover's day has passed, counted from the rollover.
  bool DailyTimePassed(plat::TTick aTick) const;
  // A pass of the kind taken at aNow (aTick).
  void TookV(TDateTime aNow, plat::TTick aTick) { LastV.Store(plat::TMoment::Known(aNow, aTick)); }
  void TookZ(TDateTime aNow, plat::TTick aTick) { LastZ.Store(plat::TMoment::Known(aNow, aTick)); }
  // The last scan of a kind at a local time (its tick: where the monotonic clock was then, as the
  // clocks stand now).
  void SetLastV(TDateTime aValue) { LastV.Store(plat::TMoment::Known(aValue, plat::TTick::AtLocal(aValue))); }
  void SetLastZ(TDateTime aValue) { LastZ.Store(plat::TMoment::Known(aValue, plat::TTick::AtLocal(aValue))); }
};
