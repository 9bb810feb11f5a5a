#pragma once
// One cell (jar) of a string: its identity and hardware address from one row of the configuration
// grid, its latest voltage, ohmic, averaged ohmic and temperature readings, its limits, its alarm
// direction per kind of reading, its thermal-runaway state, and the panel that shows it on its
// string's tab.
//
// The cell is a model object first. Readings arrive through its setters on the scan thread; every
// change of alarm direction goes upwards through OnAlarmNotifyBattery (bound to the owning battery).
// It never paints: a change of its state colour is posted to the main window as WM_SYSTEM_EVENT
// with seCellStateChange and the cell's numbers (TModelRef), and the main thread applies it to the
// panel (ApplyDisplay).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

#include "core/base/AlarmEvent.h"
#include "core/base/Limit.h"
#include "core/model/ModelLinks.h"
#include "core/base/QMTypes.h"
#include "platform/Clock.h"
#include "platform/Controls.h"

class TDCM;
class TQMDataGrid;

// A failed cell read, posted by the scan controller to the main window (WM_SYSTEM_EVENT,
// seCellReadError); the receiver owns it. The DCM is named by its numbers, not by the object.
struct TCellReadError {
  int32_t PortNo = 0;
  int32_t CUNo = 0;
  int32_t DCMNo = 0;   // the DCM's number on its control unit
  int32_t ErrorNo = 0;  // the link's result code
  int32_t ScanType = 0;  // 1 to 3
};

// A cell whose string or battery is missing where an alarm event needs them.
class ECellPanel : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Cell state colours (0x00BBGGRR).
inline constexpr plat::TColor clCellNew = plat::clWhite;
inline constexpr plat::TColor clCellDisabled = plat::clGray;
inline constexpr plat::TColor clCellAlarmed = plat::clRed;
inline constexpr plat::TColor clCellNormal = plat::clLime;
inline constexpr plat::TColor clCellPinged = plat::clGreen;
inline constexpr plat::TColor clCellMeasuring = plat::clYellow;

class TCell_panel : public plat::TPanelBase {
 public:
  // AOwner is the string's tab sheet; when it is a string (IModelString) it becomes BatteryString.
  TCell_panel(plat::TControlBase* AOwner, uint16_t AIdent, uint16_t aConfigRowIdx);

  // --- configuration (main thread, while the model is built)
  // Reads the cell's row: address, unit type, version, label, blocks, limits, caption, hint. A
  // number column that is no integer raises plat::EConvertError.
  void initialise(const TQMDataGrid& aConfigGrid);
  // The limits of the cell's row; EModelAssertion when the row does not exist.
  void ReadAlarmsFromGrid(const TQMDataGrid& aConfigGrid);

  // --- readings (scan thread, controller)
  void SetVoltage(double aVoltage, int aVSensitivity, double aThermalVLimit);
  // aZSensitivity 0: the reading is classified; any other value: the daily average is.
  void SetOhmicValue(double aValue, int aZSensitivity);
  void SetOhmicAverage(double aValue);
  void SetTemperature(double aValue);
  // EModelAssertion on a move the thermal states do not allow.
  void SetThermalState(TThermalState aState);

  // --- enable and disable
  void UserEnable(bool aSystemEnable);
  void UserDisable(bool aSendEvent);
  bool IsEnabled() const { return fSystem_Enabled && !FUserDisabled; }
  void SetIsEnabled(bool aEnabled);
  // The loop to the cell's control unit is broken (nothing came back from the unit) and is being
  // healed: the cell is not read meanwhile, and shows it in the colour of a cell that is not read.
  // Its readings and alarms stay as they were.
  void SetLoopLost(bool aLost);
  bool LoopLost() const { return fLoopLost; }
  // Another control unit's loop is being healed: the scan reads nothing else meanwhile, so the cell
  // is not read either and shows it in the same colour. Its readings and alarms stay as they were.
  void SetReadingHeld(bool aHeld);
  bool ReadingHeld() const { return fReadingHeld; }
  // Ends every active alarm (notifying when asked and bound).
  void ResetAlarmStatus(bool aSendAlarmEndEvent);

  // --- state colour and tooltip
  // Stores the colour and posts it to the main window; nothing is painted here.
  void SetState(plat::TColor aColour);
  // Grey when disabled or not read (its loop lost, or held while another loop is healed), red when
  // alarmed, else lime; posted only when it changes.
  void UpdateState();
  // The readings changed: the tooltip is made again when it is next read. Only marked here, since
  // every reading of the scan comes through it and few tooltips are ever looked at.
  void UpdateHint();
  plat::TColor State() const { return fState; }
  std::string HintString() const { return Hint(); }
  // The panel's tooltip (label, voltage, ohmic value and temperature with their times), read under
  // the model's guard, so that the hint shown is the latest reading's even when the state colour
  // did not change with it; made from the readings at the first read after they changed.
  std::string Hint() const override;
  // Main thread: copies the state colour and the tooltip to the panel.
  void ApplyDisplay();
  // The numbers that posted notifications carry for this cell (cell = position + 1).
  TModelRef ModelRef() const;

  // --- queries
  // Kinds: 1 ohmic, 2 voltage, 4 temperature, 8 ripple.
  bool CanMeasure(uint8_t aKind) const;
  // LZ, HZ, LV, HV when the cell can measure the kind; false for every other type.
  bool GetAlarmValue(TqmAlarmType aAlarmType, double& aValue) const;
  // Fills the battery, string and cell fields of an alarm event and its time stamp. Raises
  // ECellPanel when the cell has no string or the string no battery.
  void PopulateAlarmEvent(TAlarmEvent& aAlarmEvent) const;
  // What the alarm event factory takes of this cell.
  TAlarmCellSource AlarmSource() const;

  // --- properties
  TDCM* DCM() const { return fDCM; }
  void SetDCM(TDCM* aDCM) { fDCM = aDCM; }
  bool UserDisabled() const { return FUserDisabled; }
  uint8_t Pc_number() const { return FPc_number; }
  uint8_t PortNo() const { return FPort_number; }
  uint8_t CUNo() const { return FCtrl_number; }
  uint8_t DCMNo() const { return FUnit_number; }
  uint8_t Unit_channel() const { return FUnit_channel; }
  const std::string& cell_unit_type() const { return FUnit_type; }
  const std::string& DCMVersion() const { return FUnit_version; }
  void SetDCMVersion(const std::string& aVersion);  // an empty text is ignored
  int32_t BlockFrom() const { return FFirst_block; }
  int32_t BlockTo() const { return FLast_block; }
  uint16_t config_loc() const { return fRowIdx; }
  uint16_t Cell_panel_id() const { return Fcell_Panel_id; }
  const std::string& cell_label() const { return FCell_label; }

  double Voltage() const { return fVoltage; }
  double OhmicValue() const { return fOhmicValue; }
  double OhmicAverage() const { return fOhmicAverage; }
  double Temperature() const { return fTemperature; }
  bool HasVoltageData() const { return fHas_Voltage_Data; }
  bool HasOhmicData() const { return fHasOhmicData; }
  // The latest readings and the last save of each kind: the wall-clock time names them, the tick
  // orders them (whether a reading is stored yet), since the wall clock may step between the two.
  TDateTime LastVReadingTime() const { return fLastVReadingTime; }
  TDateTime LastZReadingTime() const { return fLastZReadingTime; }
  TDateTime LastTReadingTime() const { return fTemperatureTime; }
  plat::TTick LastVReadingTick() const { return fLastVReadingTick; }
  plat::TTick LastZReadingTick() const { return fLastZReadingTick; }
  plat::TTick LastTReadingTick() const { return fTemperatureTick; }
  TDateTime LastVSaveTime() const { return fLastVSaveTime; }
  plat::TTick LastVSaveTick() const { return fLastVSaveTick; }
  void SetLastVSaveTime(TDateTime t, plat::TTick aTick) { fLastVSaveTime = t, fLastVSaveTick = aTick; }
  TDateTime LastZSaveTime() const { return fLastZSaveTime; }
  plat::TTick LastZSaveTick() const { return fLastZSaveTick; }
  void SetLastZSaveTime(TDateTime t, plat::TTick aTick) { fLastZSaveTime = t, fLastZSaveTick = aTick; }
  TDateTime LastTSaveTime() const { return fLastTSaveTime; }
  plat::TTick LastTSaveTick() const { return fLastTSaveTick; }
  void SetLastTSaveTime(TDateTime t, plat::TTick aTick) { fLastTSaveTime = t, fLastTSaveTick = aTick; }

  // Limits: the voltage and ohmic setters tell the string that its summaries are stale.
  float HV_limit() const { return FHV_limit; }
  float LV_limit() const { return FLV_limit; }
  float HZ_limit() const { return FHZ_limit; }
  float LZ_limit() const { return FLZ_limit; }
  // A limit only from the gate (TLimitGate): a plain number does not build.
  void SetHV_limit(TLimit<limitkind::Voltage> v);
  void SetLV_limit(TLimit<limitkind::Voltage> v);
  void SetHZ_limit(TLimit<limitkind::Ohmic> v);
  void SetLZ_limit(TLimit<limitkind::Ohmic> v);
  double HT_Limit() const { return fHT_Limit; }
  double LT_Limit() const { return fLT_Limit; }
  void SetHT_Limit(TLimit<limitkind::Temperature> v) { fHT_Limit = v; }
  void SetLT_Limit(TLimit<limitkind::Temperature> v) { fLT_Limit = v; }
  double TempHysteresis() const { return fTempHysteresis; }
  void SetTempHysteresis(double v) { fTempHysteresis = v; }

  TAlarmDirection v_alarm_type() const { return fV_alarm_type; }
  TAlarmDirection Z_alarm_type() const { return fZ_Alarm_Type; }
  TAlarmDirection TempAlarm() const { return fTemperatureAlarm; }
  bool isVAlarmed() const { return fV_alarm_type != adNone; }
  bool isZAlarmed() const { return fZ_Alarm_Type != adNone; }
  bool isTAlarmed() const { return fTemperatureAlarm != adNone; }
  bool isAlarmed() const;

  TThermalState ThermalState() const { return fThermalState; }
  TDateTime ThermalStartTime() const { return fThermalStartTime; }
  TDateTime ThermalEndTime() const { return fThermalEndTime; }
  bool ThermalVAlarm() const { return fDelayedThermalVAlarm; }

  bool graph_showing() const { return Fgraph_showing; }
  void Setgraph_showing(bool v) { Fgraph_showing = v; }
  bool being_pinged() const { return FBeing_pinged; }
  void Setbeing_pinged(bool v);

  IModelString* BatteryString() const { return fBatteryString; }
  IModelBattery* Battery() const { return fBatteryString ? fBatteryString->Battery() : nullptr; }

  TCellAlarmNotify OnAlarmNotifyBattery;

 private:
  void NotifyBattery(TReadingType aReading, TAlarmDirection aPrev, TAlarmDirection aNew);
  TAlarmDirection ClassifyOhmic(double aValue) const;
  void UpdateThermalVAlarm(bool aFlag, int aCount);
  void LimitChanged();

  TDCM* fDCM = nullptr;
  plat::TColor fState = clCellNew;
  bool FUserDisabled = false;
  uint8_t FPc_number = 0;
  uint8_t FPort_number = 0;
  uint8_t FCtrl_number = 0;
  uint8_t FUnit_number = 0;
  uint8_t FUnit_channel = 0;
  std::string FUnit_type;
  std::string FUnit_version;
  int32_t FFirst_block = -1;
  int32_t FLast_block = -1;
  uint16_t fRowIdx;
  uint16_t Fcell_Panel_id;
  std::string FCell_label;
  bool fSystem_Enabled = true;
  bool fLoopLost = false;
  bool fReadingHeld = false;
  plat::TColor fStateBeforeHold = clCellNew;  // the colour when the hold began
  double fVoltage = 0;
  double fOhmicValue = 0;
  double fHT_Limit = 0, fLT_Limit = 0;
  float FHV_limit = 0, FLV_limit = 0;
  TAlarmDirection fV_alarm_type = adNone;
  TAlarmDirection fV_Delayed_Alarm_Type = adNone;
  int32_t fV_Delayed_Alarm_Count = 0;
  float FHZ_limit = 0, FLZ_limit = 0;
  TAlarmDirection fZ_Alarm_Type = adNone;
  bool fHas_Voltage_Data = false, fHasOhmicData = false;
  double fOhmicAverage = 0;
  TDateTime fLastVReadingTime, fLastZReadingTime;
  TDateTime fLastVSaveTime, fLastZSaveTime, fLastTSaveTime;
  plat::TTick fLastVReadingTick, fLastZReadingTick, fTemperatureTick;
  plat::TTick fLastVSaveTick, fLastZSaveTick, fLastTSaveTick;
  // The tooltip as last made; readers under the shared lock make it in turn (fHintLock).
  mutable std::mutex fHintLock;
  mutable std::string FHint_string;
  mutable std::atomic<bool> fHintStale{true};
  std::string MakeHint() const;
  bool Fgraph_showing = false;
  bool FBeing_pinged = false;
  IModelString* fBatteryString = nullptr;
  TThermalState fThermalState = trNotStarted;
  TDateTime fThermalStartTime, fThermalEndTime;
  int32_t fThermalVAlarmCount = 0;
  bool fLastThermalVAlarm = false;
  bool fDelayedThermalVAlarm = false;
  double fTemperature = 0;
  TDateTime fTemperatureTime;
  TAlarmDirection fTemperatureAlarm = adNone;
  double fTempHysteresis = 0;
};
