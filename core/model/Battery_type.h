#pragma once
// One battery: its strings in order (owned), the battery-level alarm flags and their log lines,
// the road of every cell alarm report to the controller, the battery status, the battery's
// discharge and recharge trackers fed from its strings, voltage, current, power and temperature
// figures with cell statistics, the same-limit summary of its strings, and voltage-pass timing.
//
// The battery is the tab sheet of the main window's system page control (TQMBatteryTabSheet), but
// its model works without a window. Every public operation takes the model lock
// (core/ModelLock.h): queries a read guard, everything that changes the battery a write guard.
// Operations that recompute and store flags (QueryAlarmState, TestForDelayedTAlarm,
// TemperatureAlarmed, CheckPresentStatus) are writers.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/api/uSimpleObjects.h"
#include "core/base/QMTypes.h"
#include "core/base/UiServices.h"
#include "core/model/ModelLinks.h"
#include "core/model/ModelLock.h"
#include "platform/Clock.h"

class TAlarmable;
class TBattery_string;
class TCell_panel;
class TChargeData;
class TQMConfig;
class Ttemp_probe;

class TBattery : public TQMBatteryTabSheet, public IModelBattery {
 public:
  using TNotify = std::function<void(TBattery* aSender)>;

  // A page of aOwner when given. Status asNoData, no alarm, times unset, both trackers bound to
  // OnChargeDataStateChange, voltage-pass statistics reset.
  TBattery(plat::TPageControlBase* aOwner, int aBattNo, const std::string& aName, TQMConfig& aConfig);
  // Frees both trackers, then the strings from the last to the first. The owner frees the model
  // under the write lock.
  ~TBattery() override;

  // ---------------------------------------------------------------------------------------------
  // The tab sheet's slots

  // GetBatteryName in the current language.
  std::string GetCaption() const override;
  // The display current with its unit, in the width the largest current so far needs; empty
  // before currents have been summed.
  std::string GetSuffix() const override;
  TAlarmState GetStatus() const override;
  // OnChange on a change.
  void SetStatus(TAlarmState aValue) override;
  TAlarmState GetDisplayStatus() const override;
  void SetDisplayStatus(TAlarmState aValue) override;
  // The state of the battery's recharge tracker.
  TChargeState GetRechargeState() const override;
  // The status, as far as the battery's strings are read: a string that waits for its control
  // unit's loop to be healed is not monitored meanwhile. Every string not monitored (not read, or
  // disabled): disabled; some of them: alarmed when the battery is, else disabled (never the status
  // of a battery in order).
  TAlarmState ShownStatus() const override;

  // ---------------------------------------------------------------------------------------------
  // Structure (main thread, while the model is built)

  // Creates the page control of the battery's strings, owned by the battery (ChildPageControl).
  TBatteryPageControl* CreateChildPageControl();
  // Appends a string (the battery owns it).
  void AddString(std::unique_ptr<TBattery_string> aString);
  int StringCount() const;
  // The string at an index from 0; nullptr outside the list.
  TBattery_string* Strings(int aIndex) const;
  // Cells of all strings; DCMs of all strings.
  int CellCount() const;
  int DCMCount() const;

  // The label; an empty text gives the decimal battery number.
  void Setbattery_name(const std::string& aName);
  std::string battery_name() const { return GetBatteryName(false); }
  // The word for battery ("IDS_6000"), a blank and the label; in English when asked.
  std::string GetBatteryName(bool aInEnglish) const;
  // The label when it differs from the decimal battery number, else GetBatteryName(false).
  std::string FullName() const;

  // --- IModelBattery
  std::string UserLabel() const override;
  int battery_id() const override { return FBattery_id; }
  // Every cell alarm report: logs the voltage, ohmic and temperature alarms of the battery and
  // hands the report to OnCellAlarm. EModelAssertion when aCell is not given.
  void HandleCellAlarm(TReadingType aReadingType, TAlarmDirection aPrevState, TAlarmDirection aNewState,
                       TCell_panel* aCell) override;

  // ---------------------------------------------------------------------------------------------
  // Alarm entry points (scan thread, through strings and probes)

  // A string's ripple alarm changed (logged). Raises std::invalid_argument for a value that is
  // not a ripple voltage.
  void HandleStringAlarmable(TBattery_string* aString, const TAlarmable& aAlarmable);
  // A string's current alarm is set.
  void OnStringCurrentAlarm(TBattery_string* aSender);
  // Bound to every string tracker's OnChangeState: the battery tracker of the same kind follows.
  void OnStringChargeStateChange(TBaseChargeData* aSender, TChargeState aOldState, TChargeState aNewState);
  // After a probe reading: an alarmed probe of a string counts as a temperature alarm.
  void OnAfterTemperatureReading(Ttemp_probe* aTP);

  // ---------------------------------------------------------------------------------------------
  // Scan bookkeeping

  // At the start of each battery pass: the flags of the pass's kinds are cleared, remembering
  // whether they were set so that an alarm still present is not logged again.
  void reset_alarms(int aScanType, int aOhmicAveraging);
  void ResetZAlarm();
  // After a battery pass: figures, statistics and the battery trackers.
  void SumPowerAfterScan(int aScanType);
  // Probe temperature figures over all strings.
  void ComputeTemperatureFigures();
  // Current and power figures over the strings with a clamp.
  void ComputeCurrentFigures();
  TAlarmState CheckPresentStatus();
  // Recomputes the overall alarm; OnChange when it rose or fell.
  void QueryAlarmState();
  // Some string has a delayed probe alarm that has lasted the qualify time.
  bool TestForDelayedTAlarm();
  // TestForDelayedTAlarm, then the detected flag, or else some string temperature-alarmed.
  bool TemperatureAlarmed();
  // The operator's reset of every alarm; the redraw of the battery's tabs is posted.
  void ResetAllAlarms();

  // --- voltage-pass timing
  void ResetVScanStats();
  void LogVScanStart();
  void LogVScanStop();
  void LogVScanStats();
  // Mean duration of a voltage pass in milliseconds.
  double AvgVScanDuration() const { TModelReadGuard g; return fAvgVScanDuration; }
  int VScanCount() const { TModelReadGuard g; return fVScanCount; }
  // The wall-clock time of the last statistics line (they are counted per hour of the clock) and
  // its tick.
  TDateTime LastVStatsLogged() const { TModelReadGuard g; return fLastVStatsLogged; }
  plat::TTick LastVStatsTick() const { TModelReadGuard g; return fLastVStatsTick; }

  // ---------------------------------------------------------------------------------------------
  // Queries

  bool isAlarmed() const { TModelReadGuard g; return fAlarmed; }
  // The qualified current alarm; the detected one.
  bool isIAlarmed() const { TModelReadGuard g; return fIAlarmQualified; }
  bool IAlarmDetected() const { TModelReadGuard g; return fIAlarmDetected; }
  bool isVAlarmed() const { TModelReadGuard g; return fV_Alarmed; }
  bool isZAlarmed() const { TModelReadGuard g; return fZ_Alarmed; }
  // The qualified temperature alarm; the detected one.
  bool isTAlarmed() const { TModelReadGuard g; return fTAlarmQualified; }
  bool TAlarmDetected() const { TModelReadGuard g; return fTAlarmDetected; }
  // Some string is disabled by the system (found by CheckPresentStatus).
  bool CommError() const { TModelReadGuard g; return FCommError; }
  std::string alarmTriggerText() const { TModelReadGuard g; return FAlarmTriggerText; }
  void SetalarmTriggerText(const std::string& aText);
  int MinTabWidth() const { TModelReadGuard g; return FMinTabWidth; }
  void SetMinTabWidth(int aWidth);
  // When the current and the temperature alarm were detected: ticks, since what matters is whether
  // they have lasted the discharge settings' minimum period (unset while none is detected).
  plat::TTick IAlarmStartTick() const { TModelReadGuard g; return fIAlarmStartTick; }
  plat::TTick TAlarmStartTick() const { TModelReadGuard g; return fTAlarmStartTick; }

  // battery_current with its sign reversed when ReverseCurrent is set.
  double DisplayCurrent() const;
  double battery_current() const { TModelReadGuard g; return FCurrent; }
  double battery_Voltage() const { TModelReadGuard g; return Fbattery_voltage; }
  double StringAvgVoltage() const { return battery_Voltage(); }
  double Power() const { TModelReadGuard g; return fPower; }
  bool HasCurrentData() const { TModelReadGuard g; return fHasCurrentData; }
  bool HasData() const { TModelReadGuard g; return fHasData; }
  double StringTotalCurrent() const { TModelReadGuard g; return fBatteryStringTotalCurrent; }
  double StringMinVoltage() const { TModelReadGuard g; return FBatteryStringMinVoltage; }
  double StringMaxVoltage() const { TModelReadGuard g; return FBatteryStringMaxVoltage; }
  double StringAvgCurrent() const { TModelReadGuard g; return FBatteryStringAvgCurrent; }
  double StringMinCurrent() const { TModelReadGuard g; return FBatteryStringMinCurrent; }
  double StringMaxCurrent() const { TModelReadGuard g; return FBatteryStringMaxCurrent; }
  int TemperatureCount() const { TModelReadGuard g; return FBatteryTemperatureCount; }
  double StringAvgTemperature() const { TModelReadGuard g; return FBatteryStringAvgTemperature; }
  double StringMinTemperature() const { TModelReadGuard g; return FBatteryStringMinTemperature; }
  double StringMaxTemperature() const { TModelReadGuard g; return FBatteryStringMaxTemperature; }
  int StringMinVoltageNdx() const { TModelReadGuard g; return FBatteryStringMinVoltageNdx; }
  int StringMaxVoltageNdx() const { TModelReadGuard g; return FBatteryStringMaxVoltageNdx; }
  int StringMinCurrentNdx() const { TModelReadGuard g; return FBatteryStringMinCurrentNdx; }
  int StringMaxCurrentNdx() const { TModelReadGuard g; return FBatteryStringMaxCurrentNdx; }
  int StringMinTemperatureStringNdx() const { TModelReadGuard g; return FBatteryStringMinTemperatureStringNdx; }
  int StringMinTemperatureIdNdx() const { TModelReadGuard g; return FBatteryStringMinTemperatureIdNdx; }
  int StringMaxTemperatureStringNdx() const { TModelReadGuard g; return FBatteryStringMaxTemperatureStringNdx; }
  int StringMaxTemperatureIdNdx() const { TModelReadGuard g; return FBatteryStringMaxTemperatureIdNdx; }
  int MaxCurrentDisplayPlaces() const { TModelReadGuard g; return fMaxCurrentDisplayPlaces; }
  TSimpleStats Stats() const { TModelReadGuard g; return fStats; }

  // The discharge tracker's state; the highest state of a tracker kind over the strings.
  TChargeState DischargeState() const;
  TChargeState GetMaxChargeState(TChargeType aChargeType) const;
  // The highest thermal state of the strings; strings thermally disconnected.
  TThermalState ThermalState() const;
  int DisconnectedStringCount() const;
  // Some string's string-voltage alarm is set.
  bool StringVoltageAlarmed() const;
  // Probe reading number aIndex counted over the probes of all strings; 0 beyond the last.
  double GetTemperatures(int aIndex) const;
  static int GetModbusBatteryHoldingRegisterInfo(int aIndex);
  // Whether every string (of the kind) shares the limit, and the limit.
  bool AlarmsTheSame(TqmAlarmType aAlarmType, double& aValue);
  bool AlarmsChanged() const { return FAlarmsChanged.load(); }
  // Only true is stored.
  void SetAlarmsChanged(bool aValue);

  // A span of days; -1 before the first qualified discharge ended.
  double LastDischargeLength() const { TModelReadGuard g; return FLastDischargeLength; }
  // The name and the tick of the last qualified discharge's save, read whole (an unset tick: none).
  // The thermal guard period after a discharge runs from its tick.
  plat::TMoment LastDischargeSaveAt() const { TModelReadGuard g; return fLastDischargeSave; }
  TDateTime LastDischargeSaveTime() const { return LastDischargeSaveAt().Local(); }
  plat::TTick LastDischargeSaveTick() const { return LastDischargeSaveAt().Tick(); }
  TDateTime LastDischargeStarted() const { TModelReadGuard g; return fLastDischargeStarted; }
  TChargeData& DischargeData() const { return *fDischargeData; }
  TChargeData& RechargeData() const { return *fRechargeData; }
  TQMConfig& Config() const { return fConfig; }

  // ---------------------------------------------------------------------------------------------
  // Summary and tooltip (ModelSummaries.cpp)

  // The battery's REST object, built under one read guard; the stored flags as they are. With
  // aExtended also every string's object and the alarmed cells of all strings, in string order.
  std::unique_ptr<TSimpleBattery> GetSimpleData(bool aExtended) const;
  // The tooltip, computed on read: the name, then the voltage, ohmic, current and temperature
  // lines, each after a CR. It runs TemperatureAlarmed, a writer: it takes the write guard.
  std::string Hint() const override;

  // ---------------------------------------------------------------------------------------------
  // Events

  TAlarmNotify SaveAndPublishAlarm;
  // Forwards every cell alarm report to the controller.
  TCellAlarmNotify OnCellAlarm;
  // The status or the overall alarm changed.
  TNotify OnChange;
  // A battery tracker changed state.
  TChargeStateNotify OnChargeStateChange;

 private:
  void OnChargeDataStateChange(TBaseChargeData* aSender, TChargeState aOldState, TChargeState aNewState);
  void LogTemperatureAlarm(bool aValue, const std::string& aText);
  void LogCurrentAlarm(bool aValue);
  void LogImpedanceAlarm(bool aValue);
  void ComputeAlarmed();
  void ComputeVoltageFigures();
  void ComputeStandardDeviations();
  void RecomputeSummary();
  void FireOnChange();
  double MinPeriod() const;

  std::vector<std::unique_ptr<TBattery_string>> fStrings;
  std::unique_ptr<TBatteryPageControl> fChildPageControl;
  bool fHasData = false;
  TQMConfig& fConfig;
  std::unique_ptr<TChargeData> fDischargeData, fRechargeData;
  // The same-limit summary is a cache that readers may fill: it has a lock of its own.
  mutable std::mutex fSummaryLock;
  std::atomic<bool> FAlarmsChanged{true};
  bool FSameTemperatureAlarm = true;
  double FLowTemperatureAlarmLimit = 0, FHighTemperatureAlarmLimit = 0;
  bool FSameCurrentAlarm = true;
  double FLowCurrentAlarmLimit = 0, FHighCurrentAlarmLimit = 0;
  bool FSameResistanceAlarm = true;
  double FLowResistanceAlarmLimit = 0, FHighResistanceAlarmLimit = 0;
  bool FSameVoltageAlarm = true;
  double FLowVoltageAlarmLimit = 0, FHighVoltageAlarmLimit = 0;
  bool fAlarmed = false;
  bool fIAlarmDetected = false, fIAlarmQualified = false;
  bool fV_Alarmed = false;
  bool fZ_Alarmed = false;
  bool fTAlarmDetected = false, fTAlarmQualified = false;
  bool FCommError = false;
  std::string FAlarmTriggerText;
  int32_t FMinTabWidth = 0;
  bool FLocalIAlarmReset = false, FLocalVAlarmReset = false, FLocalZAlarmReset = false;
  std::atomic<TAlarmState> fDisplayStatus{asNoData};
  TAlarmState FStatus = asNoData;
  uint8_t FBattery_id;
  std::string FBattery_name;
  double Fbattery_voltage = 0;
  double fBatteryStringTotalCurrent = 0;
  double FBatteryStringMinVoltage = 0, FBatteryStringMaxVoltage = 0;
  double FBatteryStringAvgCurrent = 0, FBatteryStringMinCurrent = 0, FBatteryStringMaxCurrent = 0;
  int32_t FBatteryTemperatureCount = 0;
  double FBatteryStringAvgTemperature = 0, FBatteryStringMinTemperature = 0, FBatteryStringMaxTemperature = 0;
  int32_t FBatteryStringMinVoltageNdx = -1, FBatteryStringMaxVoltageNdx = -1;
  int32_t FBatteryStringMinCurrentNdx = -1, FBatteryStringMaxCurrentNdx = -1;
  int32_t FBatteryStringMinTemperatureStringNdx = -1, FBatteryStringMinTemperatureIdNdx = -1;
  int32_t FBatteryStringMaxTemperatureStringNdx = -1, FBatteryStringMaxTemperatureIdNdx = -1;
  double FCurrent = 0;
  double fPower = 0;
  bool fHasCurrentData = false;
  plat::TTick fIAlarmStartTick;
  plat::TTick fTAlarmStartTick;
  plat::TTick fLastTempAlarmTick;
  plat::TTick fTAlarmLastAsserted;
  bool FDelayedTempAlarmLogged = false;
  uint16_t fMaxCurrentDisplayPlaces = 1;
  double FLastDischargeLength = -1;
  plat::TMoment fLastDischargeSave = plat::TMoment::Known(TDateTime(-1), plat::TTick());
  TDateTime fLastDischargeStarted{-1};
  double fAvgVScanDuration = 0;
  int32_t fVScanCount = 0;
  plat::TTick fVScanStart;
  TDateTime fLastVStatsLogged;
  plat::TTick fLastVStatsTick;
  TSimpleStats fStats;
};
