#pragma once
// Discharge and recharge episodes. A tracker is told after every reading whether its kind of
// episode is active: the first active update detects an episode, an active update after more than
// the qualify time qualifies it, and an inactive update ends it. While an episode runs the tracker
// integrates the current and power readings into amp-hours and watt-hours (signed like the
// currents: discharge negative). The start and stop times are the local wall clock's names of the
// episode's ends, each with the zone's offset at it, so that they name their instants also across a
// change of daylight saving; its qualifying, its duration and the integration are timed on the
// monotonic clock, so that neither a step of the wall clock nor a change of daylight saving
// qualifies or lengthens an episode or adds charge. Each episode is a record on a timeline of its
// own: it starts by the wall clock and its stop is named after its start (when the wall clock went
// back during the episode, from the start plus the time that passed); no episode is named after
// another one (the recharge after a discharge, the next discharge).
//
// Every string and every battery has one tracker of each kind; the controller has one system-wide
// recharge tracker.

#include <cstdint>
#include <string>

#include "core/api/uSimpleObjects.h"
#include "core/base/QMTypes.h"
#include "core/model/ModelLinks.h"
#include "platform/Clock.h"

// The unset value of the trackers' times: one day before 1 January 0001.
inline constexpr double kChargeTimeUnset = -693594.0;

class TBaseChargeData {
 public:
  // aQualifyTime: the minimum duration, a span of days.
  TBaseChargeData(TChargeType aType, double aQualifyTime);
  virtual ~TBaseChargeData() = default;
  TBaseChargeData(const TBaseChargeData&) = delete;
  TBaseChargeData& operator=(const TBaseChargeData&) = delete;

  // Start and stop time unset.
  virtual void Reset();
  // The state machine: inactive -> detected -> qualified -> inactive (also detected -> inactive).
  void UpdateState(bool aActive);

  TChargeType ChargeType() const { return fChargeType; }
  TChargeState State() const { return fState; }
  TDateTime StartTime() const { return fStart.IsSet() ? fStart.Local() : TDateTime(kChargeTimeUnset); }
  TDateTime StopTime() const { return fStop.IsSet() ? fStop.Local() : TDateTime(kChargeTimeUnset); }
  // The same with the zone's offset at them.
  plat::TLocalInstant StartInstant() const { return {StartTime(), fStart.Offset()}; }
  plat::TLocalInstant StopInstant() const { return {StopTime(), fStop.Offset()}; }
  // The start and the stop with their ticks (unset before them): the tick orders a moment among
  // others whatever the wall clock did between them.
  const plat::TMoment& Start() const { return fStart; }
  const plat::TMoment& Stop() const { return fStop; }
  plat::TTick StopTick() const { return fStop.Tick(); }
  double QualifyTime() const { return fQualifyTime; }

  // 0 before a start; the stop time (or now while running) minus the start time, in days.
  double Duration() const;
  // Duration in milliseconds, to the nearest integer.
  int64_t DurationMS() const;
  // The notification of the main window that announces the present state.
  TSystemEvent SystemEvent() const;

  // Called on every change of state.
  TChargeStateNotify OnChangeState;
  // The battery and the string of the episode (not owned): for a string's tracker its own string,
  // for a battery's tracker the string whose detection started the battery's episode.
  IModelBattery* Battery = nullptr;
  IModelString* BatteryString = nullptr;

 private:
  TChargeType fChargeType;
  double fQualifyTime;
  TChargeState fState = csInactive;
  // The episode's timeline: it names its start and its stop.
  plat::TTimeline fTimeline;
  plat::TMoment fStart, fStop;
};

class TChargeData : public TBaseChargeData {
 public:
  TChargeData(TChargeType aType, double aQualifyTime);

  // Times unset, totals 0, no previous readings; the event id and the file name stay.
  void Reset() override;
  // Amperes and watts; the first reading after a reset only starts the integration.
  void AddCurrentReading(double aValue);
  void AddPowerReading(double aValue);

  int32_t EventId() const { return fEventId; }
  void SetEventId(int32_t aId) { fEventId = aId; }
  const std::string& Filename() const { return fFilename; }
  void SetFilename(std::string aName) { fFilename = std::move(aName); }
  double TotalAmpHours() const { return fTotalAmpHours; }
  double TotalWattHours() const { return fTotalWattHours; }
  // The web record: active while qualified, the duration and both totals.
  TSimpleChargeData SimpleData() const;

 private:
  int32_t fEventId = 0;
  std::string fFilename;
  plat::TTick fLastCurrentReading, fLastPowerReading;
  double fTotalAmpHours = 0;
  double fTotalWattHours = 0;
};
