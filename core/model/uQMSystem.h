#pragma once
// The installation as one object: the batteries in build order (each with its strings, cells and
// probes) and the control units with their DCMs, both owned. The system creates the control units,
// probes and cells from the configuration grid while the controller builds the batteries and
// strings; keeps a system-wide summary of alarm limits; aggregates alarm, thermal, charge and
// disconnection states over all strings; applies alarm settings from the API and the per-string
// settings file to strings; writes the readings of a scan into the grid as one data set; and gives
// indexed access to every battery, string, cell and probe. The controller owns the one instance.
//
// Threads and locks: the main thread builds and edits the model, the scan thread writes readings
// and saves them into the grid, the HTTP, Modbus and publishing threads read. Every public
// operation takes the model lock (core/model/ModelLock.h): lookups and aggregates a read guard,
// everything that changes the model a write guard. QueryAndDispatchAlarmState reads the alarm
// flag under a read guard and becomes a writer only when the flag changed, to store and tell it
// once; OnAlarmed runs inside that write guard and may post to the main window, never send. SaveToGrid holds the grid's lock, after the model lock, for the whole data set, so
// readers of the grid see a data set whole or not at all. The per-string settings file is read
// and written outside the model lock (LoadXmlConfig reads the file, then applies it under the
// write guard; ApplyExtendedAlarms and SaveStringThermalSetting change the model under the guard
// and write the file after it), unless the caller holds the lock around them.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/QMTypes.h"
#include "core/model/ModelLinks.h"
#include "core/model/ModelLock.h"

class TBattery;
class TBattery_string;
class TCell_panel;
class TControlUnit;
class TDCM;
class TQMAlarmSettings;
class TQMConfig;
class TQMDataGrid;
class TXConfig;
struct TSettingRefusal;
class TCurrent_clamp;
class Ttemp_probe;

// A build from the configuration grid that cannot go on; the message names the row or the DCM.
class EQMSystem : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The system's name at construction: the platform's GetDefaultSystemName (the computer's name),
// installed by the controller at start-up. Without one, or when it fails (the failure is logged as
// an exception), the system is called by the default.
using TDefaultSystemNameFunc = std::string (*)(const std::string& aDefault);
void SetDefaultSystemNameFunc(TDefaultSystemNameFunc aFunc);

// The string-level limits of a request as each string will take them, and the per-string settings
// document that holds them, not yet saved. Only the system model makes one, from a request that
// passed the gate (TQMSystem::StageExtendedAlarms), and only it reads the limits.
class TStagedStringLimits {
 public:
  ~TStagedStringLimits();
  TStagedStringLimits(const TStagedStringLimits&) = delete;
  TStagedStringLimits& operator=(const TStagedStringLimits&) = delete;
  // The document into aFilename (a copy the caller puts in the file's place); EXConfig or the file
  // error when it cannot be written.
  void SaveTo(const std::filesystem::path& aFilename) const;
  // The settings file.
  const std::filesystem::path& Filename() const { return fFilename; }
  // Lets the document and the file's lock go.
  void Release();

 private:
  friend class TQMSystem;
  struct TLimits {
    int battNo, strNo;
    double high, low, recharge, ripple;
  };
  TStagedStringLimits();
  std::vector<TLimits> fStrings;
  std::string fName;  // the element, for the log lines
  bool fRecharge = false, fStringVoltage = false, fRipple = false;  // what the request names
  std::unique_ptr<TXConfig> fConfig;  // holds the file's lock; nullptr once released
  std::filesystem::path fFilename;
};

// The batteries, owned, in build order: battery number n at index n - 1.
class TBatteryList {
 public:
  TBatteryList() = default;
  ~TBatteryList();
  TBatteryList(const TBatteryList&) = delete;
  TBatteryList& operator=(const TBatteryList&) = delete;

  int Count() const { return static_cast<int>(fItems.size()); }
  // nullptr outside the list.
  TBattery* Items(int aIndex) const;
  void Add(std::unique_ptr<TBattery> aBattery);
  // Frees every battery, the last first.
  void Clear();

 private:
  std::vector<std::unique_ptr<TBattery>> fItems;
};

// The control units, owned: control unit number n at index n - 1; slots may be empty.
class TCUList {
 public:
  TCUList() = default;
  // Frees the units from the last to the first.
  ~TCUList();
  TCUList(const TCUList&) = delete;
  TCUList& operator=(const TCUList&) = delete;

  int Count() const { return static_cast<int>(fItems.size()); }
  // nullptr for an empty slot or outside the list.
  TControlUnit* Items(int aIndex) const;
  // Lengthens the list with empty slots (never shortens it).
  void Grow(int aCount);
  void Put(int aIndex, std::unique_ptr<TControlUnit> aUnit);
  // The DCM of 1-based numbers; nullptr when either number is below 1, the control-unit number is
  // above the count or its slot is empty, or the DCM number is above the unit's count or its slot
  // is empty.
  TDCM* GetDCM(int aCUNo, int aDCMNo) const;

 private:
  std::vector<std::unique_ptr<TControlUnit>> fItems;
};

class TQMSystem {
 public:
  using TNotifyBoolean = std::function<void(bool aValue)>;

  // Empty lists, figures 0, no ohmic data, the alarm summary reset; the name from the installed
  // name function with "Quellmark" as its default.
  TQMSystem();
  // Frees the batteries (whose cells and strings point at DCMs and control units), then the units.
  ~TQMSystem();
  TQMSystem(const TQMSystem&) = delete;
  TQMSystem& operator=(const TQMSystem&) = delete;

  // ---------------------------------------------------------------------------------------------
  // Building from the configuration grid (main thread). The controller's order: CreateControlUnits,
  // ResetGlobalAlarmData, RemoveAllBatteries, then per battery AddBattery and per string
  // AddProbesToString, AddCellsToString, the string's control unit, AddStringGlobalAlarmData.

  // A control unit per control-unit number and a DCM per DCM number of the rows; units and DCMs
  // that exist are kept. Every row's control-unit number must be 1 to 255 and its DCM number 0 to
  // 255 (0: no DCM), and no two DCM rows ("V" or "Z") may name the same channel of a DCM, checked
  // for all rows before anything is created; EQMSystem names the first row that breaks this (and
  // for a channel also the earlier row). A limit cell that holds no number is
  // logged with its row and column; the limit is not set. Also forgets the cells and probes the
  // grid keeps beside its rows (they belong to the batteries a build removes).
  void CreateControlUnits(TQMDataGrid& aGrid);
  // Frees every battery; ChannelCount 0.
  void RemoveAllBatteries();
  void AddBattery(std::unique_ptr<TBattery> aBattery);
  // The current clamps and temperature probes of the string's rows ("C" or "T" rows assigned to
  // its battery and string), each kept beside its row in the grid; probes report their alarms to
  // aOnAlarmEvent. Then the string reloads its probe limits.
  void AddProbesToString(TQMDataGrid& aGrid, TBattery_string& aString, const TAlarmNotify& aOnAlarmEvent,
                         TQMConfig& aConfig);
  // The cells of the string's "V" and "Z" rows: each reports its alarms to aBattery, gets its DCM
  // and the temperature hysteresis of the settings, is initialised from its row, joins the string,
  // is counted in ChannelCount, kept beside its row and merged into the summary. EQMSystem "Error:
  // Could not find DCM object for CU %d DCM %d" for a row whose DCM does not exist.
  void AddCellsToString(TQMDataGrid& aConfigGrid, TQMConfig& aConfig, TBattery_string& aString, TBattery& aBattery,
                        bool& aIsFirstVoltage, bool& aIsFirstResistance);

  // --- the system-wide alarm summary: four groups of (same flag, low limit, high limit)
  // All same flags true, all limits 0.
  void ResetGlobalAlarmData();
  // Probes' limits and the cells' temperature limits (unless both are 0) into the temperature
  // group; the string's current limits into the current group when it has a clamp. The markers
  // say that the group takes the next pair as its limits.
  void AddStringGlobalAlarmData(const TBattery_string& aString, bool& aIsFirstTemperature, bool& aIsFirstCurrent);
  // An ohmic ("Z") cell's ohmic limits into the resistance group; every cell's voltage limits into
  // the voltage group. Nothing for no cell.
  void AddCellGlobalAlarmData(const TCell_panel* aCell, bool& aIsFirstVoltage, bool& aIsFirstResistance);
  // Every string and cell reloads its limits from the grid, then the summary is built again from
  // the reloaded limits. A grid with a limit cell that is no limit (TQMDataGrid::LimitRefusals) is
  // refused with EGridLimit before anything changes, as it is by CreateControlUnits.
  void LoadAlarmsFromGrid(const TQMDataGrid& aConfigGrid);
  // Whether every element of the kind shares the limit, and the limit. The string-level kinds
  // (recharge, ripple, string-voltage) are compared exactly over all strings; with no string the
  // result is true and aValue is left as it is.
  bool AlarmsTheSame(TqmAlarmType aAlarmType, double& aValue) const;

  // --- the per-string settings file
  // Applies the file's string elements to the strings they name (the program folder's file, found
  // without regard to case, when none is given); absent values, and values refused (logged), leave
  // a string's value as it is. The thermal switch and limits are taken together or not at all: a
  // string is never left with its protection switched on without both limits.
  // What the reader does not take is logged, unless aLogNotes is false (the start, which has said
  // it through CheckXmlConfig).
  void LoadXmlConfig(const std::filesystem::path& aFilename = {}, bool aLogNotes = true);
  // What a start says of the file before it builds the model, one line each naming the element and
  // the value: every name its reader does not take (TXConfig::NameNotes: names are taken in any
  // letter case), every value its reader refuses (that string takes none of the file's settings),
  // an element of a string that aStringExists (battery and string number) denies, and thermal
  // protection switched on without both limits. Only a file that cannot be read or parsed (left
  // where it is) StopsStart: nothing of it can be trusted.
  static std::vector<TSettingRefusal> CheckXmlConfig(const std::function<bool(int, int)>& aStringExists,
                                                      const std::filesystem::path& aFilename = {});
  // The string-level limits of a request (string voltage, ripple, recharge) for the system, one
  // battery or one string: each target string's four limits are written to the settings file,
  // saved once, then the strings take them, logged at notice. A limit outside its range
  // (TQMAlarmSettings::CheckLimits) changes and writes nothing, a limit the request does not name
  // keeps its value, and a request without string-level levels does nothing. A battery or string
  // that does not exist changes and writes nothing (logged). A cell request does nothing. A failure
  // of the file propagates before the model has changed.
  void ApplyExtendedAlarms(const TQMAlarmSettings& aAlarmLevels);
  // ApplyExtendedAlarms in two steps, for a caller that writes another file with it (the
  // configuration grid), both or neither: StageExtendedAlarms checks the request and holds what
  // each string takes with the settings file's document, or gives nullptr when the request changes
  // nothing (as ApplyExtendedAlarms, without writing); the caller stages the document's file with
  // its own, puts both in place, lets the document go, and only then has the strings take their
  // limits with TakeExtendedAlarms. The staged object holds the settings file's lock while it
  // lives: the caller takes no model lock until it is gone (Release).
  std::unique_ptr<TStagedStringLimits> StageExtendedAlarms(const TQMAlarmSettings& aAlarmLevels);
  void TakeExtendedAlarms(const TStagedStringLimits& aStaged);
  // The string's thermal switch and limits into the settings file, saved.
  void SaveStringThermalSetting(const TBattery_string& aString);

  // ---------------------------------------------------------------------------------------------
  // Lookups (0-based indexes; an index outside the lists gives nullptr or 0)

  int GetBatteryCount() const;
  int BatteryCount() const { return GetBatteryCount(); }
  int GetTotalStringCount() const;
  int StringCount() const { return GetTotalStringCount(); }
  int GetStringCount(int aBatteryID) const;
  TBattery* GetBatteryByID(int aBatteryID) const;
  TBattery_string* GetStringByID(int aBatteryID, int aStringID) const;
  TCell_panel* GetCellByID(int aBatteryID, int aStringID, int aCellID) const;
  Ttemp_probe* GetTemperatureByID(int aBatteryID, int aStringID, int aTemperatureID) const;
  TCurrent_clamp* GetCurrentByID(int aBatteryID, int aStringID, int aCurrentID) const;
  int GetCellCount(int aBatteryID, int aStringID) const;
  int GetTemperatureCount(int aBatteryID, int aStringID) const;
  // By 0-based control-unit and DCM index.
  TDCM* GetDCM(int aCUIdx, int aDCMIdx) const;
  // Iterate under a read guard.
  const TBatteryList& Batteries() const { return fBatteries; }
  const TCUList& ControlUnits() const { return fCUs; }

  // ---------------------------------------------------------------------------------------------
  // Aggregates (each walks all batteries and strings)

  // Alarmed := some battery alarmed; OnAlarmed(true) when it rose, OnAlarmed(false) when it fell.
  // It reads under the shared lock and takes the exclusive one only when the flag changed, so a
  // caller that holds the lock for reading may call it only while nothing changed (else it
  // raises, as a write guard under a read guard does).
  bool QueryAndDispatchAlarmState();
  // Some battery alarmed, and whether that differs from the flag last stored (a change that
  // QueryAndDispatchAlarmState has yet to tell); a reader.
  bool ReadAlarmState(bool& aChanged) const;
  bool Alarmed() { return QueryAndDispatchAlarmState(); }
  // Every string disabled; true with no string.
  bool GetDisabled() const;
  // Some string that the link lost (disabled by the system, not by the operator).
  bool AnyStringLost() const;
  // The control units of the strings that the link lost, each once, in ascending order.
  std::vector<int> LostControlUnits() const;
  bool Disabled() const { return GetDisabled(); }
  bool GetIsZAlarmed() const;
  bool IsZAlarmed() const { return GetIsZAlarmed(); }
  bool GetStringVoltageAlarmed() const;
  bool StringVoltageAlarmed() const { return GetStringVoltageAlarmed(); }
  // The highest thermal state of the strings on the control unit; of all strings below 1.
  TThermalState GetThermalStateForCU(int aCUNumber) const;
  TThermalState GetThermalState() const { return GetThermalStateForCU(0); }
  TThermalState ThermalState() const { return GetThermalState(); }
  // Strings on the control unit that are thermally disconnected; of all strings for 0.
  int GetDisconnectedStringCount(int aCUNumber) const;
  TChargeState GetMaxChargeState(TChargeType aChargeType) const;

  // ---------------------------------------------------------------------------------------------
  // Actions over all strings

  // Every string: discharge flag off, its discharge tracker told the discharge ended.
  void EndAllDischarges();
  // Strings with a thermal state other than trNotStarted pause their countdown; resume: all.
  void ThermalPause();
  void ThermalResume();
  void ResetVScanStats();
  void ResetZAlarms();
  // Each battery's current and temperature figures, then the system's lowest and highest battery
  // current and voltage (all 0 with no battery). A failure is logged and ends the walk; what was
  // gathered is kept.
  void SetMinMaxCurrentTemp();
  // "--->Existing battery alarms %s :" with "I ", "V ", "R ", "T " or two blanks per flag, for
  // every battery with a flag set.
  void LogBatteriesAlarmState() const;
  // Appends a data set with the present readings (ohmic values when asked) dated aReadingTime
  // ("h:nn:ss"); the cells note the save time. Returns the data set's last column.
  int SaveToGrid(bool aIncludeOhmic, TQMDataGrid& aConfigGrid, TDateTime aReadingTime);

  // ---------------------------------------------------------------------------------------------
  // Properties

  std::string Name() const { return FName; }
  int ChannelCount() const { TModelReadGuard g; return fChannelCount; }
  double MaxBatteryCurrent() const { TModelReadGuard g; return fMaxBatteryCurrent; }
  double MaxBatteryVoltage() const { TModelReadGuard g; return fMaxBatteryVoltage; }
  double MinBatteryCurrent() const { TModelReadGuard g; return fMinBatteryCurrent; }
  double MinBatteryVoltage() const { TModelReadGuard g; return fMinBatteryVoltage; }
  void SetMaxBatteryCurrent(double aValue) { TModelWriteGuard g; fMaxBatteryCurrent = aValue; }
  void SetMaxBatteryVoltage(double aValue) { TModelWriteGuard g; fMaxBatteryVoltage = aValue; }
  void SetMinBatteryCurrent(double aValue) { TModelWriteGuard g; fMinBatteryCurrent = aValue; }
  void SetMinBatteryVoltage(double aValue) { TModelWriteGuard g; fMinBatteryVoltage = aValue; }
  bool HasOhmicData() const { return fHasImpedanceData.load(); }
  void SetHasOhmicData(bool aValue) { fHasImpedanceData = aValue; }

  // Called inside QueryAndDispatchAlarmState's write guard, once per change: may post, never send.
  TNotifyBoolean OnAlarmed;

 private:
  // One group of the summary.
  struct TAlarmGroup {
    bool Same = true;
    double Low = 0, High = 0;
    void Merge(double aLow, double aHigh, bool& aIsFirst);
  };
  template <class F>
  void ForEachString(F&& aAction) const;
  TBattery_string* StringAt(int aBatteryID, int aStringID) const;

  // The units first: members go in reverse order, and cells and strings point at DCMs and units.
  TCUList fCUs;
  TBatteryList fBatteries;
  bool fAlarmed = false;
  int32_t fChannelCount = 0;
  TAlarmGroup fTemperature, fCurrent, fResistance, fVoltage;
  const std::string FName;
  double fMaxBatteryCurrent = 0, fMaxBatteryVoltage = 0, fMinBatteryCurrent = 0, fMinBatteryVoltage = 0;
  std::atomic<bool> fHasImpedanceData{false};
};

// The process-wide reference to the system model: set by the main window once the controller has
// built it (nullptr when there is none). The graph windows reach the model through it; read from
// any thread.
TQMSystem* QMSystemRef();
void SetQMSystemRef(TQMSystem* aSystem);
