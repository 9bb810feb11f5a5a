#pragma once
// One string of a battery: its cells in string order, the current clamps and temperature probes
// wired to it (all three lists owned), the string voltage and its alarm, the ripple voltage and its
// alarm, the string current and its alarm, the discharge and recharge trackers fed from that
// current, cell statistics, the string status, the same-limit summary of its cells, and the
// string's thermal-runaway state with its cut-off countdown.
//
// A string is the tab sheet of its battery's page control, but its model works without a window:
// nothing here paints. Every public operation takes the model lock (core/ModelLock.h): queries a
// read guard, everything that changes the string a write guard. Readings arrive on the scan thread
// through OnDataReady, SetCurrent and SetTemperature; the battery (core/Battery_type.h) hears of
// current and ripple alarms and of its trackers' state changes; finished alarm events leave
// through SaveAndPublishAlarm.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/api/uSimpleObjects.h"
#include "core/base/Alarmable.h"
#include "core/base/QMTypes.h"
#include "core/base/UiServices.h"
#include "core/model/ModelLinks.h"
#include "core/model/ModelLock.h"
#include "platform/Clock.h"
#include "platform/Controls.h"

class TBattery;
class TCell_panel;
class TChargeData;
class TControlUnit;
class TCurrent_clamp;
class TQMConfig;
class TQMDataGrid;
class Ttemp_probe;
struct TAlarmStringSource;

// Raised by the Modbus string slave for a register it cannot write.
class EModbusString : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A string used against the rules of its structure (a parent that is not a battery).
class EBatteryString : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What triggered a string's thermal warn: one of its cells or temperature probes (not owned).
struct TThermalObject {
  TThermalObject() = default;
  TThermalObject(TCell_panel* aCell) : Cell(aCell) {}
  TThermalObject(Ttemp_probe* aProbe) : Probe(aProbe) {}
  TCell_panel* Cell = nullptr;
  Ttemp_probe* Probe = nullptr;
};

class TBattery_string : public TQMStringTabSheet, public IModelString {
 public:
  using TNotify = std::function<void(TBattery_string* aSender)>;

  // Status and displayed status asNoData, same-limit summary stale, no data, DCM range -1/-1, the
  // two trackers with the minimum discharge length of the settings as qualify time.
  TBattery_string(int aBatteryNo, int aStringNo, TQMConfig& aConfig);
  // Frees ripple, trackers and alarm setting, then cells, clamps and probes (each list from its
  // last item). The owner frees the model under the write lock.
  ~TBattery_string() override;

  // ---------------------------------------------------------------------------------------------
  // Structure (main thread, while the model is built)

  // aBattery must be a TBattery (EBatteryString "A string must have a parent TBattery object"):
  // the string becomes a page of the battery's ChildPageControl and takes its battery number.
  void SetParentBattery(plat::TControlBase* aBattery);
  TBattery* ParentBattery() const;
  // The label; an empty text gives the decimal string number.
  void Setstring_user_name(const std::string& aName);
  std::string string_user_name() const override { return GetStringName(false); }
  // The word for string ("IDS_5000"), a blank and the label; in the default language when asked.
  std::string GetStringName(bool aDefaultLanguage) const;
  // The label when it differs from the decimal string number, else GetStringName(false).
  std::string FullName() const;
  // Appends a cell (the string owns it); the first cell's port and control unit become the
  // string's; the DCM range widens with the cell's DCM number.
  void add_cell(std::unique_ptr<TCell_panel> aCell);
  void AddCurrentClamp(std::unique_ptr<TCurrent_clamp> aClamp);
  void AddTemperatureProbe(std::unique_ptr<Ttemp_probe> aProbe);
  // Highest minus lowest DCM number plus 1.
  int DCMCount() const;
  int MinDCMNumber() const { TModelReadGuard g; return fMin_DCM_Number; }
  int MaxDCMNumber() const { TModelReadGuard g; return fMax_DCM_Number; }

  // --- IModelString
  std::string UserLabel() const override;
  int string_id() const override { return fStringNo; }
  IModelBattery* Battery() const override;
  // A cell's voltage or ohmic limit changed: the summaries of the string and battery are stale.
  void AlarmsChanged() override;
  float HT_limit() const override { TModelReadGuard g; return FHT_limit; }
  float LT_limit() const override { TModelReadGuard g; return FLT_limit; }

  // What alarm events take of the string.
  TAlarmStringSource AlarmSource() const;

  // ---------------------------------------------------------------------------------------------
  // Items by index. An index at or above the count gives the value of the right-hand comment; a
  // negative index raises std::out_of_range, except for the three that give nullptr.
  TCell_panel* GetCells(int aIndex) const;               // nullptr
  double GetVoltages(int aIndex) const;                  // 0
  double GetResistances(int aIndex) const;               // -1
  Ttemp_probe* GetTemperatureProbes(int aIndex) const;   // nullptr
  double GetTemperatures(int aIndex) const;              // -1
  TCurrent_clamp* GetCurrentClamps(int aIndex) const;    // nullptr
  double GetCurrents(int aIndex) const;                  // -1
  double GetDisplayCurrent(int aIndex) const;            // 0

  int CellCount() const;
  int CurrentCount() const;
  int TemperatureCount() const;
  bool HasCT() const { return CurrentCount() > 0; }
  bool HasTP() const { return TemperatureCount() > 0; }
  // The probe with the highest reading above 0 (the first on ties); the first probe when none is
  // above 0; nullptr without probes.
  Ttemp_probe* HighestTP() const;

  // ---------------------------------------------------------------------------------------------
  // Current

  // The string current in amperes, discharge negative: classifies the current alarm (telling the
  // battery), drives both trackers and, with a string voltage above 0, integrates into them.
  void SetCurrent(double aCurrent);
  double Current() const { TModelReadGuard g; return FCurrent; }
  // 0 without clamps; else the current with its sign reversed when ReverseCurrent is set.
  double DisplayCurrent() const;
  double FormatDisplayCurrent(double aValue) const;

  // ---------------------------------------------------------------------------------------------
  // Limits

  // The current and temperature limits from the grid rows of the first clamp and the first probe,
  // read by the gate (a cell that holds no limit raises EGridLimit and nothing changes), then each
  // probe's own limits.
  void LoadProbeAlarms(const TQMDataGrid& aConfigGrid);
  float HC_limit() const { TModelReadGuard g; return FHC_limit; }
  float LC_limit() const { TModelReadGuard g; return FLC_limit; }
  // A positive value is stored negated (discharge currents are negative); HC_Limit_Set follows.
  // Every limit setter takes a limit from the gate (TLimitGate) alone.
  void SetHC_limit(TLimit<limitkind::Current> aValue);
  void SetLC_limit(TLimit<limitkind::Current> aValue);
  void SetHT_limit(TLimit<limitkind::Temperature> aValue);
  void SetLT_limit(TLimit<limitkind::Temperature> aValue);
  bool HC_Limit_Set() const { TModelReadGuard g; return fHC_Limit_Set; }
  double RechargeLimit() const { TModelReadGuard g; return fRechargeLimit; }
  void SetRechargeLimit(TLimit<limitkind::Recharge> aValue);
  // Whether every cell (of the kind) shares the limit, and the limit.
  bool AlarmsTheSame(TqmAlarmType aAlarmType, double& aValue);
  // Kind 8 (ripple): every cell with a DCM can measure it; other kinds: some cell with a DCM can.
  bool CanMeasure(uint8_t aKind) const;
  // String-voltage limits and alarm state; ripple value, limits and alarm. Change them under a
  // write guard.
  TAlarmSettingOf<limitkind::StringVoltage>& StringVoltageAlarm() { return fStringVoltageAlarmSetting; }
  const TAlarmSetting& StringVoltageAlarm() const { return fStringVoltageAlarmSetting; }
  TAlarmableOf<limitkind::RippleVoltage>& Ripple() { return fRipple; }
  const TAlarmable& Ripple() const { return fRipple; }

  // ---------------------------------------------------------------------------------------------
  // Scan results (scan thread)

  // After the string's pass: statistics, string voltage and its alarm, ripple, the user's ohmic
  // scan request, status. Returns isAlarmed.
  bool OnDataReady(int aScanType, TScanState aUserZScanState, int aVSensitivity);
  // Voltage statistics, string voltage, ripple and the string-voltage alarm.
  void OnAfterVoltageReadings(int aVSensitivity);
  // The string temperature; minimum and maximum follow.
  void SetTemperature(double aValue);
  double Temperature() const { TModelReadGuard g; return FTemperature; }
  double MinTemperature() const { TModelReadGuard g; return FMin_temperature; }
  double MaxTemperature() const { TModelReadGuard g; return FMax_temperature; }
  bool HasTempData() const { TModelReadGuard g; return fHasTempData; }
  double voltage() const { TModelReadGuard g; return FString_voltage; }
  bool HasVoltageData() const { TModelReadGuard g; return fHasVoltageData; }
  bool HasData() const { TModelReadGuard g; return fHasData; }

  // Statistics of the last pass; -1 indexes when none. A string without cells has 0 figures.
  double StringCellMinVoltage() const { TModelReadGuard g; return FStringCellMinVoltage; }
  double StringCellMaxVoltage() const { TModelReadGuard g; return FStringCellMaxVoltage; }
  double StringCellAvgVoltage() const { TModelReadGuard g; return FStringCellAvgVoltage; }
  double StringCellMinResistance() const { TModelReadGuard g; return FStringCellMinResistance; }
  double StringCellMaxResistance() const { TModelReadGuard g; return FStringCellMaxResistance; }
  double StringCellAvgResistance() const { TModelReadGuard g; return FStringCellAvgResistance; }
  int StringCellMinVoltageNdx() const { TModelReadGuard g; return FStringCellMinVoltageNdx; }
  int StringCellMaxVoltageNdx() const { TModelReadGuard g; return FStringCellMaxVoltageNdx; }
  int StringCellMinResistanceNdx() const { TModelReadGuard g; return FStringCellMinResistanceNdx; }
  int StringCellMaxResistanceNdx() const { TModelReadGuard g; return FStringCellMaxResistanceNdx; }
  // The statistics the REST API sends (a string fills only the two deviations).
  TSimpleStats Stats() const { TModelReadGuard g; return fStats; }

  // ---------------------------------------------------------------------------------------------
  // Alarm queries. The stored results may be written by readers too, so they are atomic.

  // Some cell voltage-alarmed, or the string-voltage alarm, or the ripple in alarm (stored).
  bool VAlarmed() const;
  bool isVAlarmed() const { return VAlarmed(); }
  // Some cell ohmic-alarmed (stored); isZAlarmed gives the stored value.
  bool ZAlarmed() const;
  bool isZAlarmed() const { return fResistanceAlarm.load(); }
  // The stored delayed temperature alarm, else some cell temperature-alarmed.
  bool IsTAlarmed() const;
  // Some probe has a delayed alarm (stored).
  bool TestForDelayedTAlarm() const;
  bool DelayedTemperatureAlarm() const { return fDelayedTemperatureAlarm.load(); }
  bool isIAlarmed() const { TModelReadGuard g; return fCurrentAlarm != adNone; }
  TAlarmDirection IAlarmType() const { TModelReadGuard g; return fCurrentAlarm; }
  // Any of the string's alarms (stored); OnChange fires when the result rises or falls.
  bool isAlarmed() const;

  // ---------------------------------------------------------------------------------------------
  // Enable and disable

  // Disabled by the system or by the user.
  bool disabled() const { TModelReadGuard g; return FDisabled || FUserDisabled; }
  // Sets the system flag only.
  void Setdisabled(bool aValue);
  // The link lost the string: every cell is disabled by the system.
  void disable_all_cells();
  void EnableAllCells();
  bool UserDisabled() const { TModelReadGuard g; return FUserDisabled; }
  // True disables every cell (their alarms end with notifications), false enables them; then the
  // string's and the battery's status are recomputed.
  void SetUserDisabled(bool aValue);
  // When the system disabled the string and when the scan last tried to reach it again: ticks of
  // the monotonic clock, since only how long ago they were matters (the local times are their names
  // as the clocks stand now; -1 before the first).
  plat::TTick DisabledTick() const { TModelReadGuard g; return fDisabledTick; }
  plat::TTick LastCommsCheckTick() const { TModelReadGuard g; return fLastCommsCheckTick; }
  TDateTime DisabledTime() const { return LocalOf(DisabledTick()); }
  TDateTime LastCommsCheck() const { return LocalOf(LastCommsCheckTick()); }
  void SetLastCommsCheck(plat::TTick aTick);
  // The discharge flag, a clamp and a set HC limit.
  bool DischargeActive() const;
  void SetDischargeActive(bool aValue);

  // --- voltage re-checks of voltage-alarmed cells (spans of days, on the monotonic clock)
  void ResetAlarmCheckInterval(double aInterval, double aLimit);
  void SetNextVCheckTime(double aInterval);
  bool AlarmCheckDue() const;
  TDateTime NextVCheckTime() const { TModelReadGuard g; return fNextVCheckTick.AsLocal(); }
  TDateTime LastVCheckTime() const { TModelReadGuard g; return fLastVCheckTick.AsLocal(); }

  // --- user ohmic scan
  void RequestZScan();
  TScanState UserZScanRequest() const { TModelReadGuard g; return fUserZScanRequest; }
  void SetUserZScanRequest(TScanState aState);

  // The operator's reset: discharge flag, string-voltage, probe, ripple and cell alarms (cells
  // without end notifications); the redraw of the string's tab is posted to the main window.
  void ResetAllAlarms();

  // ---------------------------------------------------------------------------------------------
  // Status

  // asDisabled, asNoData, asAlarmed or asNoAlarm; nothing without a battery. OnChange on a change.
  void UpdateStatus();
  TAlarmState Status() const override { TModelReadGuard g; return fStatus; }
  // The state of the string's recharge tracker.
  TChargeState RechargeState() const override;
  TAlarmState DisplayStatus() const { return fDisplayStatus.load(); }
  void SetDisplayStatus(TAlarmState aStatus) override;

  // ---------------------------------------------------------------------------------------------
  // Properties

  int BatteryNo() const { TModelReadGuard g; return fBatteryNo; }
  int port_number() const { TModelReadGuard g; return FPort_number; }
  int ctrl_number() const { TModelReadGuard g; return FCtrl_number; }
  TControlUnit* ControlUnit() const { TModelReadGuard g; return fControlUnit; }
  void SetControlUnit(TControlUnit* aUnit);
  int ModbusUnitId() const { TModelReadGuard g; return FModbusUnitId; }
  void SetModbusUnitId(int aId);
  bool graph_showing() const { TModelReadGuard g; return FGraph_showing; }
  void Setgraph_showing(bool aValue);
  TChargeData& DischargeData() const { return *fDischargeData; }
  TChargeData& RechargeData() const { return *fRechargeData; }
  TQMConfig& Config() const { return fConfig; }

  // ---------------------------------------------------------------------------------------------
  // Thermal runaway

  TThermalState ThermalState() const { TModelReadGuard g; return fThermalState; }
  TThermalState LastThermalState() const { TModelReadGuard g; return fLastThermalState; }
  TDateTime ThermalStartTime() const { TModelReadGuard g; return fThermalStartTime; }
  TDateTime ThermalEndTime() const { TModelReadGuard g; return fThermalEndTime; }
  TDateTime ThermalPauseTime() const { TModelReadGuard g; return fThermalPauseTime; }
  TDateTime ThermalStateLastLogged() const { TModelReadGuard g; return fThermalStateLastLogged; }
  TThermalObject ThermalObject() const { TModelReadGuard g; return fThermalObject; }

  // State moves (controller, scan thread); a move from a state that does not allow it does
  // nothing, except ThermalDisconnect and ThermalClear, which any state allows.
  void ThermalDetected();
  void ThermalWarn(double aTimeToCutoff, TThermalObject aThermalObject);
  void ThermalDisconnect();
  void ThermalClear();

  // The countdown counts as paused while the stored flag is set and for the guard period after the
  // battery's last qualified discharge ended.
  bool ThermalPaused() const;
  // Pausing notes the time; resuming in warn pushes the cut-off back by the time paused, and at
  // least the guard period ahead.
  void SetThermalPaused(bool aValue);
  // While paused in warn: the cut-off a resume now would give; else the stored cut-off. The
  // countdown runs on the monotonic clock: in warn this is the local time at which the cut-off
  // falls as the clocks stand now, so that comparing it with Now() survives a step of the clock.
  TDateTime ThermalCutoffTime() const;
  // The end of the battery's guard period (-1 without a battery or before its first discharge),
  // timed from the end of that discharge on the monotonic clock.
  TDateTime GuardEndTime() const;
  plat::TTick GuardEndTick() const;
  // The operator's delay of the cut-off (a span of days).
  void DelayThermalCutoff(double aTime);
  // Demonstrations: in warn, the cut-off comes 10 seconds from now.
  void ThermalDemoCutoff();
  // A thermal controller, a clamp, a probe and the stored flag. EModelAssertion without a control
  // unit.
  bool ThermalEnabled() const;
  // The stored switch alone, as the per-string settings keep it.
  bool ThermalEnabledSetting() const { TModelReadGuard g; return fThermalEnabled; }
  void SetThermalEnabled(bool aValue);
  double ThermalTLimit() const { TModelReadGuard g; return fThermalTLimit; }
  void SetThermalTLimit(TLimit<limitkind::ThermalTemperature> aValue);
  double ThermalVLimit() const { TModelReadGuard g; return fThermalVLimit; }
  void SetThermalVLimit(TLimit<limitkind::ThermalVoltage> aValue);
  bool Disconnected() const override { TModelReadGuard g; return fDisconnected; }
  // A cell of the string waits for its control unit's loop to be healed (TCell_panel::LoopLost).
  bool NotRead() const override;
  // Only for a string with a current clamp (ignored otherwise); logged either way.
  void SetDisconnected(bool aValue);
  // Cells in thermal warn or cutoff.
  int ThermalJarAlarmCount() const;
  // "Thermal warn countdown active: ..." and the time of this line.
  void LogThermalCountdown();
  // The alert text of the state (current language, main thread).
  std::string GetThermalStateText(bool aScanning) const;
  // The tooltip line of the state in warn or cutoff; empty otherwise.
  std::string GetThermalHintText() const;

  // ---------------------------------------------------------------------------------------------
  // Summaries and display texts (ModelSummaries.cpp). The REST objects are built under one read
  // guard each, so that one object is one consistent picture of the string.

  // The string's REST object. Runs isAlarmed and VAlarmed (stored results; isAlarmed may fire
  // OnChange).
  std::unique_ptr<TSimpleString> GetSimpleData() const;
  // The cells from aStart to the last, or to aStart + aLimit - 1 when aLimit > 0 and that is a
  // cell. Empty when aStart is negative (it comes from a request) or not below the cell count.
  std::vector<TSimpleCell> GetSimpleCells(int aStart, int aLimit) const;
  // Appends, in cell order, an entry for every voltage-alarmed cell and, after it, one for the same
  // cell when it is also ohmic-alarmed.
  void GetAlarmedCells(std::vector<TAlarmedCell>& aList) const;
  // "<string name>: <string voltage> V" once the string voltage has been computed, else the name.
  std::string Caption() const override;
  // The caption's width in the bold font of the page control plus 15 pixels; EBatteryString
  // "Can only call GetTabWidth when parent is TPageControl" outside a page control.
  int GetTabWidth() const override;
  // The tooltip, computed on read (main thread): battery, string, then either the disabled text or
  // the current, probe, string-voltage, ripple and thermal lines.
  std::string Hint() const override;
  // The tab's click handler (the interface calls Click when the tab is clicked).
  void SetOnClick(TNotify aHandler);
  void Click() override;

  // ---------------------------------------------------------------------------------------------
  // Events

  // Hands a finished alarm event to the controller; the receiver owns it.
  TAlarmNotify SaveAndPublishAlarm;
  // The status or the alarm summary changed.
  TNotify OnChange;

 private:
  static TDateTime LocalOf(plat::TTick aTick) { return aTick.IsSet() ? aTick.AsLocal() : TDateTime(-1); }
  friend class TBattery;
  void OnRippleAlarm(TAlarmable& aSender);
  void PublishStringVoltageAlarm(TAlarmDirection aOld, TAlarmDirection aNew);
  void Publish(std::unique_ptr<TAlarmEvent> aEvent);
  void ComputeStandardDeviations();
  void ComputeOhmicStatistics();
  void RecomputeSummary();
  bool ComputeAlarmed() const;
  void SetStatus(TAlarmState aStatus);
  std::string BatteryNameEn() const;
  TChargeState BatteryDischargeState() const;
  plat::TTick CutoffAfterResume(plat::TTick aNow) const;

  mutable std::atomic<bool> fAlarmed{false};
  std::vector<std::unique_ptr<TCell_panel>> fCells;
  TAlarmState fStatus = asNoData;
  TBattery* FBattery = nullptr;
  TQMConfig& fConfig;
  // The same-limit summary is a cache that readers may fill: it has a lock of its own.
  mutable std::mutex fSummaryLock;
  std::atomic<bool> FAlarmsChanged{true};
  bool FSameResistanceAlarm = true;
  double FLowResistanceAlarmLimit = 0, FHighResistanceAlarmLimit = 0;
  bool FSameVoltageAlarm = true;
  double FLowVoltageAlarmLimit = 0, FHighVoltageAlarmLimit = 0;
  plat::TTick fDisabledTick;
  bool FUserDisabled = false;
  TAlarmDirection fCurrentAlarm = adNone;
  mutable std::atomic<bool> fVoltageAlarm{false};
  mutable std::atomic<bool> fResistanceAlarm{false};
  mutable std::atomic<bool> fDelayedTemperatureAlarm{false};
  std::unique_ptr<TChargeData> fDischargeData, fRechargeData;
  int32_t fStringNo;
  int32_t FPort_number = 0, FCtrl_number = 0;
  TControlUnit* fControlUnit = nullptr;
  std::string FString_user_name;
  bool FIn_discharge = false;
  double FCurrent = 0;
  double FTemperature = 0, FMin_temperature = 0, FMax_temperature = 0;
  bool fHasTempData = false;
  double FString_voltage = 0;
  bool fHasVoltageData = false;
  int32_t fBatteryNo;
  float FHC_limit = 0, FLC_limit = 0;
  float FHT_limit = 0, FLT_limit = 0;
  double fRechargeLimit = 0;
  bool fHC_Limit_Set = false;
  bool FDisabled = false;
  bool FGraph_showing = false;
  plat::TTick fNextVCheckTick, fLastVCheckTick;
  int32_t fMin_DCM_Number = -1, fMax_DCM_Number = -1;
  int32_t FModbusUnitId = 0;
  TScanState fUserZScanRequest = ssNotStarted;
  double FStringCellMinVoltage = 0, FStringCellMaxVoltage = 0, FStringCellAvgVoltage = 0;
  double FStringCellMinResistance = 0, FStringCellMaxResistance = 0, FStringCellAvgResistance = 0;
  int32_t FStringCellMinVoltageNdx = -1, FStringCellMaxVoltageNdx = -1;
  int32_t FStringCellMinResistanceNdx = -1, FStringCellMaxResistanceNdx = -1;
  // thermal runaway
  TThermalState fThermalState = trNotStarted;
  TThermalState fLastThermalState = trNotStarted;
  TDateTime fThermalStartTime{-1}, fThermalEndTime{-1}, fThermalCutoffTime{-1};
  bool fThermalPaused = false;
  TDateTime fThermalPauseTime{-1};
  // The ticks of the warn start, the cut-off and the pause: the countdown's timing.
  plat::TTick fThermalStartTick, fThermalCutoffTick, fThermalPauseTick;
  TDateTime fThermalStateLastLogged{-1};
  TThermalObject fThermalObject;
  bool fThermalEnabled = false;
  double fThermalTLimit = 0, fThermalVLimit = 0;
  bool fDisconnected = false;
  // ...
  TAlarmSettingOf<limitkind::StringVoltage> fStringVoltageAlarmSetting;
  bool fHasData = false;
  std::atomic<TAlarmState> fDisplayStatus{asNoData};
  TSimpleStats fStats;
  TAlarmableOf<limitkind::RippleVoltage> fRipple{rtRippleVoltage};
  std::vector<std::unique_ptr<TCurrent_clamp>> Cclamp_list;
  std::vector<std::unique_ptr<Ttemp_probe>> TProbe_list;
  plat::TTick fLastCommsCheckTick;
  TNotify fOnClick;
};
