/*
 * Combines the strings of one battery into common figures, alarms and charge episodes, and tells
 * its owner of changes through callbacks. Cells, probes and strings report alarms and charge
 * changes as they occur; after a scan, SumPowerAfterScan recomputes the figures and feeds the
 * discharge and recharge trackers. The trackers report back to OnChargeDataStateChange, which
 * pauses or resumes the strings' thermal countdowns. reset_alarms clears alarm flags but remembers
 * that they were set, so that an alarm found again is not logged as new. Methods that hold a model
 * guard call others that take it again, so the guards have to nest.
 */
#include "core/model/Battery_type.h"

#include <cmath>
#include <exception>
#include <stdexcept>

#include "core/base/Alarmable.h"
#include "core/model/Battery_string.h"
#include "core/base/Log.h"
#include "core/base/ModelTexts.h"
#include "core/base/QMConfig.h"
#include "core/base/QMUtils.h"
#include "core/model/TProbe_type.h"
#include "core/model/cell_type.h"
#include "core/model/uChargeData.h"
#include "platform/Clock.h"
#include "platform/Format.h"
#include "platform/Messages.h"

namespace {

const TDebug& BatteryDebug() {
  // The channel is built at the first call, not at program start; the language makes this
  // initialisation safe between threads.
  static const TDebug channel("battery_type");
  return channel;
}

// Population standard deviation (divided by n); 0 for no values.
double StdDev(const std::vector<double>& values) {
  if (values.empty()) return 0;
  double sum = 0;
  for (double v : values) sum += v;
  const double mean = sum / static_cast<double>(values.size());
  double squares = 0;
  for (double v : values) squares += (v - mean) * (v - mean);
  // For 2.20 and 2.24 the mean is 2.22 and each square is 0.0004, which gives 0.02.
  return std::sqrt(squares / static_cast<double>(values.size()));
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// Construction and structure

TBattery::TBattery(plat::TPageControlBase* aOwner, int aBattNo, const std::string& aName, TQMConfig& aConfig)
    : TQMBatteryTabSheet(aOwner), fConfig(aConfig) {
  // The battery number is a byte wherever it is stored or sent.
  if (aBattNo < 0 || aBattNo > 255)
    throw EModelAssertion(plat::Format("battery number %d is outside 0 to 255", aBattNo));
  FBattery_id = static_cast<uint8_t>(aBattNo);
  // Without a name the number serves as the label; FullName relies on this to recognise an unnamed
  // battery.
  FBattery_name = aName.empty() ? plat::IntToStr(aBattNo) : aName;
  if (aOwner) SetPageControl(aOwner);
  const TDateTime now = plat::Now();
  fTAlarmLastAsserted = plat::TTick::Now();
  fLastVStatsTick = plat::TTick::Now();
  // Both trackers get the same qualifying period, the one that MinPeriod also returns for the
  // alarm delays.
  const double qualify = aConfig.Discharge().MinPeriod();
  fDischargeData = std::make_unique<TChargeData>(ctDischarge, qualify);
  fRechargeData = std::make_unique<TChargeData>(ctRecharge, qualify);
  for (TChargeData* tracker : {fDischargeData.get(), fRechargeData.get()}) {
    tracker->Battery = this;
    // The callback captures this, so the battery has to stay at its address for as long as its
    // trackers live.
    tracker->OnChangeState = [this](TBaseChargeData* s, TChargeState o, TChargeState n) {
      OnChargeDataStateChange(s, o, n);
    };
  }
  // Voltage-pass statistics start empty (the object is not shared yet: no lock).
  fLastVStatsLogged = now;
}

// The trackers go first, because their callback walks fStrings. The strings are then destroyed
// from the last to the first.
TBattery::~TBattery() {
  fDischargeData.reset();
  fRechargeData.reset();
  while (!fStrings.empty()) fStrings.pop_back();
}

// The battery owns the control and ChildPageControl only points to it. A second call destroys the
// earlier control, and pointers to that one become invalid.
TBatteryPageControl* TBattery::CreateChildPageControl() {
  TModelWriteGuard g;
  fChildPageControl = std::make_unique<TBatteryPageControl>(this);
  ChildPageControl = fChildPageControl.get();
  return ChildPageControl;
}

// Takes ownership of the string; null is ignored. A new string can change the common alarm limits,
// so the summary is marked stale and AlarmsTheSame rebuilds it on the next request.
void TBattery::AddString(std::unique_ptr<TBattery_string> aString) {
  if (!aString) return;
  TModelWriteGuard g;
  fStrings.push_back(std::move(aString));
  FAlarmsChanged = true;
}

int TBattery::StringCount() const {
  TModelReadGuard g;
  return static_cast<int>(fStrings.size());
}

// The battery keeps ownership of the returned string. An index out of range gives nullptr.
TBattery_string* TBattery::Strings(int aIndex) const {
  TModelReadGuard g;
  if (aIndex < 0 || aIndex >= static_cast<int>(fStrings.size())) return nullptr;
  return fStrings[static_cast<size_t>(aIndex)].get();
}

int TBattery::CellCount() const {
  TModelReadGuard g;
  int n = 0;
  for (const auto& s : fStrings) n += s->CellCount();
  return n;
}

int TBattery::DCMCount() const {
  TModelReadGuard g;
  int n = 0;
  for (const auto& s : fStrings) n += s->DCMCount();
  return n;
}

void TBattery::Setbattery_name(const std::string& aName) {
  TModelWriteGuard g;
  FBattery_name = aName.empty() ? plat::IntToStr(FBattery_id) : aName;
}

std::string TBattery::UserLabel() const {
  TModelReadGuard g;
  return FBattery_name;
}

std::string TBattery::GetBatteryName(bool aInEnglish) const {
  return modeltext::Text("IDS_6000", aInEnglish) + " " + UserLabel();
}

// A label equal to the number counts as no name. Battery 3 labelled "3" gets the generic word in
// front, while a label such as "North" is returned alone.
std::string TBattery::FullName() const {
  const std::string label = UserLabel();
  return label != plat::IntToStr(FBattery_id) ? label : GetBatteryName(false);
}

// -----------------------------------------------------------------------------------------------
// The tab sheet's slots

std::string TBattery::GetCaption() const { return GetBatteryName(false); }

std::string TBattery::GetSuffix() const {
  TModelReadGuard g;
  // Before the first current pass there is no value to show, so the suffix stays empty rather than
  // showing 0.00.
  if (!fHasCurrentData) return {};
  return plat::Format("%*.2f ", static_cast<int>(fMaxCurrentDisplayPlaces), DisplayCurrent()) +
         modeltext::Text("lblUnitsA", false);
}

TAlarmState TBattery::GetStatus() const {
  TModelReadGuard g;
  return FStatus;
}

// The new status is stored before OnChange runs, so the handler reads the new value. It runs under
// the write guard, and its exceptions are logged and end here, so a failing handler does not stop
// the scan bookkeeping.
void TBattery::SetStatus(TAlarmState aValue) {
  TModelWriteGuard g;
  if (aValue == FStatus) return;
  FStatus = aValue;
  if (!OnChange) return;
  try {
    OnChange(this);
  } catch (const std::exception& e) {
    LogErrorFmt("Exception calling TBattery_String.OnChange handler: %s", e.what());
  } catch (...) {
    LogError("Exception calling TBattery_String.OnChange handler");
  }
}

TAlarmState TBattery::GetDisplayStatus() const { return fDisplayStatus.load(); }

// The tab drawing writes it while a view holds the read guard: an atomic of its own, no lock.
void TBattery::SetDisplayStatus(TAlarmState aValue) { fDisplayStatus.store(aValue); }

TChargeState TBattery::GetRechargeState() const {
  TModelReadGuard g;
  return fRechargeData->State();
}

// -----------------------------------------------------------------------------------------------
// Alarm entry points

double TBattery::MinPeriod() const { return fConfig.Discharge().MinPeriod(); }

// Turns a cell's alarm change into battery flags and texts, then hands it to OnCellAlarm. A change
// to adNone touches no flag here but still reaches the handler.
void TBattery::HandleCellAlarm(TReadingType aReadingType, TAlarmDirection aPrevState, TAlarmDirection aNewState,
                               TCell_panel* aCell) {
  if (!aCell) throw std::invalid_argument("TBattery.OnCellVoltageAlarm: aCell must be of type TCell_Panel");
  TModelWriteGuard g;
  // The string's name (a look-up in the language's texts) only for the texts that are made: a
  // voltage alarm of a battery already in voltage alarm makes none, and this runs on the alarm
  // path, between the reading and its stored row.
  const auto stringName = [aCell] {
    const auto* s = dynamic_cast<const TBattery_string*>(aCell->BatteryString());
    return s ? s->GetStringName(true) : std::string();
  };
  if (aNewState != adNone) {
    switch (aReadingType) {
      case rtTemperature: {
        const std::string t =
            plat::Format("%s %s Temperature=%s%s", stringName(), aCell->cell_label(),
                         plat::Format("%.1f", aCell->Temperature()), aCell->TempAlarm() == adLow ? "(Low)" : "(High)");
        LogTemperatureAlarm(aCell->isTAlarmed(), t);
        break;
      }
      case rtVoltage:
        try {
          if (!fV_Alarmed) {
            const std::string t = plat::Format("%s %s Voltage=%s%s", stringName(), aCell->cell_label(),
                                               plat::Format("%.3f", aCell->Voltage()),
                                               aCell->v_alarm_type() == adLow ? "(Low)" : "(High)");
            fV_Alarmed = true;
            // FLocalVAlarmReset says that reset_alarms cleared an alarm that was already known, so
            // one that persists into the next voltage scan is not logged again.
            if (!FLocalVAlarmReset) LogIndentedFmt(3, "%S voltage alarm tripped by %S", GetBatteryName(true), t);
          }
        } catch (const std::exception& e) {
          LogErrorFmt("Voltage alarm text of %s: %s", aCell->cell_label(), e.what());
        }
        break;
      case rtOhmic:
        try {
          const std::string name = stringName();
          // The plain name is stored first, so a trigger text for this cell exists even if reading
          // the value or the language text throws below.
          FAlarmTriggerText = name + " " + aCell->cell_label();
          const double value =
              fConfig.General().OhmicAveraging() <= 0 ? aCell->OhmicValue() : aCell->OhmicAverage();
          FAlarmTriggerText = name + " " + aCell->cell_label() + modeltext::FormatKey("IDS_7004", true, value) +
                              modeltext::Text(aNewState == adLow ? "IDS_7001" : "IDS_7002", true);
        } catch (const std::exception& e) {
          LogErrorFmt("Ohmic alarm text of %s: %s", aCell->cell_label(), e.what());
        }
        // This stands outside the try block: the alarm is raised even when its text could not be
        // made.
        LogImpedanceAlarm(true);
        break;
      default: break;
    }
  }
  if (!OnCellAlarm) return;
  // Errors of the handler are logged and go no further, so that the reading path which reported
  // the alarm carries on.
  try {
    OnCellAlarm(aReadingType, aPrevState, aNewState, aCell);
  } catch (const std::exception& e) {
    LogAtLevelFmt(TQMLogConfig::llError, "Exception handling cell alarm: %s", e.what());
  }
}

// Tracks how long a temperature alarm has lasted. A false does not end it at once: the start tick
// is dropped only when more than MinPeriod has passed since the last true. With a period of 60 s,
// alarms at 0 s and 40 s with a false in between are one alarm that began at 0 s. It takes no
// guard itself; its callers hold the write guard.
void TBattery::LogTemperatureAlarm(bool aValue, const std::string& aText) {
  fTAlarmDetected = aValue;
  const plat::TTick now = plat::TTick::Now();
  if (aValue) {
    fTAlarmLastAsserted = now;
    if (!fTAlarmStartTick.IsSet()) {
      fTAlarmStartTick = now;
      LogIndentedFmt(3, "%S temperature alarm tripped by %S", GetBatteryName(true), aText);
    }
  } else if (fTAlarmStartTick.IsSet() && now.DaysSince(fTAlarmLastAsserted) > MinPeriod()) {
    fTAlarmStartTick = plat::TTick();
  }
  // Evaluating the battery's tooltip runs the delayed-alarm test with its flags and log lines.
  TestForDelayedTAlarm();
}

// Acts only when the flag changes. An alarm found again after reset_alarms raises the flag but
// keeps its old start tick and logs nothing, so the age that ComputeAlarmed measures runs on
// across scans. A false also drops the reset mark, and the next alarm counts as new.
void TBattery::LogCurrentAlarm(bool aValue) {
  if (!aValue) FLocalIAlarmReset = false;
  if (aValue == fIAlarmDetected) return;
  fIAlarmDetected = aValue;
  if (aValue && !FLocalIAlarmReset) {
    fIAlarmStartTick = plat::TTick::Now();
    LogIndentedFmt(3, "%S current alarm tripped by %S", GetBatteryName(true), FAlarmTriggerText);
  }
}

// Works like LogCurrentAlarm but keeps no start tick, since ComputeAlarmed counts an impedance
// alarm without delay.
void TBattery::LogImpedanceAlarm(bool aValue) {
  if (!aValue) FLocalZAlarmReset = false;
  if (aValue == fZ_Alarmed) return;
  fZ_Alarmed = aValue;
  if (aValue && !FLocalZAlarmReset)
    LogIndentedFmt(3, "%S impedance alarm tripped by %S", GetBatteryName(true), FAlarmTriggerText);
}

void TBattery::OnStringCurrentAlarm(TBattery_string* aSender) {
  // Only a string in alarm is handled; the end of a current alarm does not come through here.
  if (!aSender || !aSender->isIAlarmed()) return;
  TModelWriteGuard g;
  const std::string name = aSender->GetStringName(true);
  // The bare name is the fallback should the formatted text below throw. The full text has to be
  // in place before LogCurrentAlarm, which logs it.
  FAlarmTriggerText = name;
  FAlarmTriggerText = modeltext::FormatKey(aSender->IAlarmType() == adHigh ? "IDS_5002" : "IDS_5003", true, name,
                                           aSender->DisplayCurrent());
  LogCurrentAlarm(true);
}

// Only writes the log and changes no battery flag, so a read guard is enough; ComputeAlarmed asks
// the strings for their ripple alarms itself. Any reading type other than ripple voltage throws.
void TBattery::HandleStringAlarmable(TBattery_string* aString, const TAlarmable& aAlarmable) {
  if (!aString) return;
  if (aAlarmable.Reading != rtRippleVoltage)
    throw std::invalid_argument("Unsupported TReadingType enum:" + plat::IntToStr(aAlarmable.Reading));
  TModelReadGuard g;
  if (aAlarmable.Alarm != adNone)
    LogFmt("Ripple voltage alarm started on %s, %s (%sV - %s)", GetBatteryName(true), aString->GetStringName(true),
           plat::Format("%.3f", aAlarmable.Value()), aAlarmable.Alarm == adLow ? "Low" : "High");
  else
    LogFmt("Ripple voltage alarm ended on %s, %s", GetBatteryName(true), aString->GetStringName(true));
}

// Makes the battery's tracker follow all its strings, not just the sender. While one string is
// still discharging, the end of another string's discharge does not end the battery's episode.
void TBattery::OnStringChargeStateChange(TBaseChargeData* aSender, TChargeState aOldState, TChargeState aNewState) {
  (void)aOldState;
  if (!aSender) return;
  TModelWriteGuard g;
  const TChargeType type = aSender->ChargeType();
  TChargeData& tracker = type == ctDischarge ? *fDischargeData : *fRechargeData;
  // The string that started the battery's episode.
  if (auto* s = dynamic_cast<TBattery_string*>(aSender->BatteryString))
    if (tracker.State() < aNewState && aNewState == csDetected) tracker.BatteryString = s;
  // The starting string is recorded before this update, because a change of state is reported from
  // here and listeners may look at BatteryString.
  tracker.UpdateState(GetMaxChargeState(type) != csInactive);
}

void TBattery::OnAfterTemperatureReading(Ttemp_probe* aTP) {
  // Only the presence of an alarm is passed on. That it has ended is found later, when
  // TestForDelayedTAlarm asks the strings again.
  if (!aTP || !aTP->isAlarmed()) return;
  auto* s = dynamic_cast<TBattery_string*>(aTP->Parent());
  if (!s) return;
  TModelWriteGuard g;
  const std::string text = plat::Format("%s (%f %s)", s->GetStringName(true), ToDisplayTemperature(aTP->reading()),
                                        std::string(1, TemperatureUnitChar(true)));
  LogTemperatureAlarm(true, text);
}

// Handles the state changes of both trackers. A detected discharge pauses the thermal countdown of
// the strings and its end resumes them; a recharge change has no effect here and is only passed
// on.
void TBattery::OnChargeDataStateChange(TBaseChargeData* aSender, TChargeState aOldState, TChargeState aNewState) {
  std::exception_ptr failure;
  try {
    if (!dynamic_cast<TChargeData*>(aSender)) throw EModelAssertion("a battery's charge report must come from its tracker");
    if (aSender == fDischargeData.get()) {
      if (aNewState == csInactive) {
        // A discharge that ends before it qualified leaves the last length and save time as they
        // were. The countdowns below resume in both cases.
        if (aOldState == csQualified) {
          FLastDischargeLength = fDischargeData->Duration();
          // The save is the discharge's stop, as its rows and its file name it.
          fLastDischargeSave = fDischargeData->Stop();
        }
        for (const auto& s : fStrings) s->SetThermalPaused(false);
      } else if (aNewState == csDetected) {
        fLastDischargeStarted = fDischargeData->StartTime();
        for (const auto& s : fStrings) {
          s->SetDischargeActive(true);
          s->SetThermalPaused(true);
        }
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The controller hears of the change also when the step above failed.
  if (OnChargeStateChange) OnChargeStateChange(aSender, aOldState, aNewState);
  // The error is held back until the callback has run, then reaches the caller unchanged.
  if (failure) std::rethrow_exception(failure);
}

// -----------------------------------------------------------------------------------------------
// Scan bookkeeping

void TBattery::reset_alarms(int aScanType, int aOhmicAveraging) {
  TModelWriteGuard g;
  LogTemperatureAlarm(false, std::string());
  // The mark has to be taken before the flag is cleared. It tells LogCurrentAlarm that an alarm
  // found by the next readings is the old one.
  FLocalIAlarmReset = fIAlarmDetected;
  fIAlarmDetected = false;
  // Voltage flags are cleared only for a voltage scan, and impedance flags only for an ohmic scan
  // with averaging at 0. Other scans leave them standing.
  if (aScanType == smVoltage) {
    FLocalVAlarmReset = fV_Alarmed;
    fV_Alarmed = false;
  }
  if (aScanType == smOhmic && aOhmicAveraging == 0) ResetZAlarm();
}

void TBattery::ResetZAlarm() {
  TModelWriteGuard g;
  FLocalZAlarmReset = fZ_Alarmed;
  fZ_Alarmed = false;
}

// Brings the battery up to date after a scan: first the figures that depend on the scan type, then
// temperatures and currents, and last the charge trackers. It reads values the strings already
// hold, so they must have been updated before.
void TBattery::SumPowerAfterScan(int aScanType) {
  TModelWriteGuard g;
  fHasData = true;
  if (aScanType == smVoltage) {
    // The voltage figures come first because they reset fStats, which also holds the deviations
    // computed next.
    ComputeVoltageFigures();
    ComputeStandardDeviations();
  } else if (aScanType == smOhmic) {
    ComputeStandardDeviations();
  }
  // The range test depends on the order of the scan types in their enum. A type outside it updates
  // no temperature, current or charge data.
  if (aScanType < smBackground || aScanType > smOhmic) return;
  ComputeTemperatureFigures();
  ComputeCurrentFigures();
  double rechargeSum = 0, rechargePower = 0, dischargeSum = 0, dischargePower = 0;
  bool recharging = false, discharging = false;
  for (const auto& s : fStrings) {
    const double current = s->Current();
    if (s->RechargeData().State() != csInactive) {
      recharging = true;
      rechargeSum += current;
      // Power is summed string by string because the voltages differ: 50 A at 54 V and 50 A at 52
      // V give 2700 + 2600 = 5300 W.
      rechargePower += current * s->voltage();
    }
    if (s->DischargeData().State() != csInactive) {
      discharging = true;
      dischargeSum += current;
      dischargePower += current * s->voltage();
    }
  }
  // The states are updated before any reading is added, so the scan that starts an episode already
  // contributes its current and power. Inactive trackers receive no readings.
  fDischargeData->UpdateState(discharging);
  fRechargeData->UpdateState(recharging);
  if (fDischargeData->State() != csInactive) {
    fDischargeData->AddCurrentReading(dischargeSum);
    fDischargeData->AddPowerReading(dischargePower);
  }
  if (fRechargeData->State() != csInactive) {
    fRechargeData->AddCurrentReading(rechargeSum);
    fRechargeData->AddPowerReading(rechargePower);
  }
}

// Finds the lowest and highest string voltage with their indexes, and the cell extremes and mean
// over the battery. Without any string that has cells, the string voltages stay 0 and the indexes
// -1. It takes no guard; SumPowerAfterScan holds it.
void TBattery::ComputeVoltageFigures() {
  FBatteryStringMinVoltage = FBatteryStringMaxVoltage = 0;
  FBatteryStringMinVoltageNdx = FBatteryStringMaxVoltageNdx = -1;
  fStats.Reset();
  fStats.cellCount = 0;
  double sum = 0;
  bool first = true;
  for (size_t i = 0; i < fStrings.size(); ++i) {
    const TBattery_string& s = *fStrings[i];
    const int cells = s.CellCount();
    if (cells == 0) continue;
    const double v = s.voltage();
    sum += v;
    // The first string with cells supplies the starting values; comparing against the initial 0
    // would leave the minimum at 0.
    if (first) {
      FBatteryStringMinVoltage = FBatteryStringMaxVoltage = v;
      FBatteryStringMinVoltageNdx = FBatteryStringMaxVoltageNdx = static_cast<int>(i);
      fStats.minCellVoltage = s.StringCellMinVoltage();
      fStats.maxCellVoltage = s.StringCellMaxVoltage();
      fStats.avgCellVoltage = s.StringCellAvgVoltage();
      fStats.cellCount = cells;
      first = false;
      continue;
    }
    if (v < FBatteryStringMinVoltage) FBatteryStringMinVoltage = v, FBatteryStringMinVoltageNdx = static_cast<int>(i);
    if (v > FBatteryStringMaxVoltage) FBatteryStringMaxVoltage = v, FBatteryStringMaxVoltageNdx = static_cast<int>(i);
    if (s.StringCellMinVoltage() < fStats.minCellVoltage) fStats.minCellVoltage = s.StringCellMinVoltage();
    if (s.StringCellMaxVoltage() > fStats.maxCellVoltage) fStats.maxCellVoltage = s.StringCellMaxVoltage();
    // The mean is weighted by cell count. After 10 cells at 2.20 V, 30 cells at 2.24 V give (67.2
    // + 22) / 40 = 2.23 V. The count must be raised only after this line.
    fStats.avgCellVoltage = (cells * s.StringCellAvgVoltage() + fStats.cellCount * fStats.avgCellVoltage) /
                            (cells + fStats.cellCount);
    fStats.cellCount += cells;
  }
  // The mean over every string, also those without cells.
  Fbattery_voltage = fStrings.empty() ? 0 : sum / static_cast<double>(fStrings.size());
}

// Pools the cells of all strings, so the result is the spread between single cells and not between
// string averages. Both deviations are renewed on either kind of scan.
void TBattery::ComputeStandardDeviations() {
  std::vector<double> voltages, ohmic;
  for (const auto& s : fStrings)
    for (int i = 0; i < s->CellCount(); ++i) {
      voltages.push_back(s->GetVoltages(i));
      ohmic.push_back(s->GetResistances(i));
    }
  fStats.stdDevVoltage = StdDev(voltages);
  fStats.stdDevOhmic = StdDev(ohmic);
}

void TBattery::ComputeCurrentFigures() {
  TModelWriteGuard g;
  FBatteryStringAvgCurrent = FBatteryStringMinCurrent = FBatteryStringMaxCurrent = 0;
  FBatteryStringMinCurrentNdx = FBatteryStringMaxCurrentNdx = -1;
  double sum = 0, power = 0;
  int n = 0;
  for (size_t i = 0; i < fStrings.size(); ++i) {
    const TBattery_string& s = *fStrings[i];
    // Strings without a current sensor are left out of the sum and of the average, which would
    // otherwise be pulled towards zero.
    if (!s.HasCT()) continue;
    const double current = s.Current();
    sum += current;
    power += current * s.voltage();
    if (n == 0) {
      FBatteryStringMinCurrent = FBatteryStringMaxCurrent = current;
      FBatteryStringMinCurrentNdx = FBatteryStringMaxCurrentNdx = static_cast<int>(i);
    } else {
      if (current < FBatteryStringMinCurrent) FBatteryStringMinCurrent = current, FBatteryStringMinCurrentNdx = static_cast<int>(i);
      if (current > FBatteryStringMaxCurrent) FBatteryStringMaxCurrent = current, FBatteryStringMaxCurrentNdx = static_cast<int>(i);
    }
    ++n;
  }
  FCurrent = sum;
  fPower = power;
  // Set even when no string has a sensor; GetSuffix then shows a current of 0.
  fHasCurrentData = true;
  fBatteryStringTotalCurrent = sum;
  if (n > 0) FBatteryStringAvgCurrent = sum / n;
  // The tab's current field grows with the largest current seen and never shrinks.
  if (sum > 0) {
    // A sum of 250 gives log10 of about 2.4, plus 4 and truncated 6, which is just the width of
    // "250.00".
    const double digits = std::trunc(std::log10(sum) + 4);
    if (digits > fMaxCurrentDisplayPlaces) fMaxCurrentDisplayPlaces = static_cast<uint16_t>(std::trunc(std::log10(sum)) + 4);
  }
}

// Finds the extremes and the mean over the probes of all strings. A probe is named by two indexes,
// its string and its place in that string; both stay -1 when there are no probes.
void TBattery::ComputeTemperatureFigures() {
  TModelWriteGuard g;
  FBatteryStringAvgTemperature = FBatteryStringMinTemperature = FBatteryStringMaxTemperature = 0;
  FBatteryStringMinTemperatureStringNdx = FBatteryStringMinTemperatureIdNdx = -1;
  FBatteryStringMaxTemperatureStringNdx = FBatteryStringMaxTemperatureIdNdx = -1;
  double sum = 0;
  int count = 0;
  for (size_t si = 0; si < fStrings.size(); ++si) {
    const TBattery_string& s = *fStrings[si];
    for (int pi = 0; pi < s.TemperatureCount(); ++pi) {
      const double v = s.GetTemperatures(pi);
      // The first probe sets both extremes. Later ones must be strictly beyond them, so on equal
      // readings the earlier probe is kept.
      if (count == 0 || v < FBatteryStringMinTemperature) {
        FBatteryStringMinTemperature = v;
        FBatteryStringMinTemperatureStringNdx = static_cast<int>(si), FBatteryStringMinTemperatureIdNdx = pi;
      }
      if (count == 0 || v > FBatteryStringMaxTemperature) {
        FBatteryStringMaxTemperature = v;
        FBatteryStringMaxTemperatureStringNdx = static_cast<int>(si), FBatteryStringMaxTemperatureIdNdx = pi;
      }
      sum += v;
      ++count;
    }
  }
  if (count > 0) FBatteryStringAvgTemperature = sum / count;
  FBatteryTemperatureCount = count;
}

TAlarmState TBattery::ShownStatus() const {
  TModelReadGuard g;
  size_t notRead = 0, off = 0;
  for (const auto& s : fStrings) {
    if (s->NotRead()) ++notRead;
    else if (s->Status() == asDisabled) ++off;
  }
  // Once every string has been read the stored status holds. Until then an alarm still shows, but
  // any other status appears as asDisabled, so a partly read battery is not presented as in order.
  if (notRead == 0) return FStatus;
  if (notRead + off == fStrings.size()) return asDisabled;
  return FStatus == asAlarmed ? asAlarmed : asDisabled;
}

// Derives the status from the strings as they are now, stores it through SetStatus and returns it.
// The order of the cases matters: all strings disabled comes before missing data, and that before
// the alarms.
TAlarmState TBattery::CheckPresentStatus() {
  TModelWriteGuard g;
  bool alarmed = TestForDelayedTAlarm();
  FCommError = false;
  size_t disabledCount = 0;
  for (const auto& s : fStrings) {
    // A string that is disabled, but not by the user, counts as a communication error and leads to
    // the alarm status below.
    if (s->disabled() && !s->UserDisabled()) FCommError = true;
    const TAlarmState status = s->Status();
    if (status == asDisabled) ++disabledCount;
    if (status == asAlarmed) alarmed = true;
  }
  TAlarmState next;
  // A battery without strings also ends up here, since 0 equals 0.
  if (disabledCount == fStrings.size()) next = asDisabled;
  else if (!fHasData) next = asNoData;
  // A string the system lost (its control unit no longer answers) is not monitored: the battery is
  // not in order, as its summary's alarmed flag (FCommError) says too.
  else next = alarmed || FCommError ? asAlarmed : asNoAlarm;
  // The return to normal is logged once, at the change, and not when the first data arrive after
  // asNoData. The flags are dropped so that the next alarm counts as a new one.
  if (FStatus != asNoData && next != FStatus && next == asNoAlarm) {
    LogIndentedFmt(3, "%S back to normal operation", GetBatteryName(true));
    fV_Alarmed = false;
    fIAlarmDetected = false;
  }
  SetStatus(next);
  return next;
}

// Rebuilds the flags from the strings, replacing what single reports left in them. Voltage and
// impedance alarms count at once, while a current alarm must have lasted MinPeriod since the start
// tick set by LogCurrentAlarm.
void TBattery::ComputeAlarmed() {
  bool v = false, z = false, i = false;
  for (const auto& s : fStrings) {
    // Every string is asked: each stores what it finds.
    if (s->VAlarmed() || s->Ripple().InAlarm()) v = true;
    if (s->ZAlarmed()) z = true;
    if (s->isIAlarmed()) i = true;
  }
  fV_Alarmed = v;
  fZ_Alarmed = z;
  fIAlarmDetected = i;
  fIAlarmQualified = i && plat::TTick::Now().DaysSince(fIAlarmStartTick) >= MinPeriod();
  fTAlarmQualified = TemperatureAlarmed();
  fAlarmed = fV_Alarmed || fZ_Alarmed || fIAlarmQualified || fTAlarmQualified;
}

void TBattery::QueryAlarmState() {
  TModelWriteGuard g;
  const bool before = fAlarmed;
  ComputeAlarmed();
  // OnChange runs only when the combined flag flips. Unlike in SetStatus, an exception of the
  // handler reaches the caller.
  if (!OnChange || before == fAlarmed) return;
  BatteryDebug()(fAlarmed ? "QueryAlarmState() Alarm(s) started." : "QueryAlarmState() Alarm(s) ended.");
  OnChange(this);
}

// Asks the strings whether a temperature alarm is present and qualifies it once it has lasted
// MinPeriod since the tick kept by LogTemperatureAlarm. It changes flags and may log, so it needs
// the write guard although it reads like a query.
bool TBattery::TestForDelayedTAlarm() {
  TModelWriteGuard g;
  bool d = false;
  // The loop does not stop at the first hit, so the test of every string is run.
  for (const auto& s : fStrings)
    if (s->TestForDelayedTAlarm()) d = true;
  fTAlarmDetected = d;
  const plat::TTick now = plat::TTick::Now();
  const double minPeriod = MinPeriod();
  const bool q = d && now.DaysSince(fTAlarmStartTick) >= minPeriod;
  fTAlarmQualified = q;
  if (q) {
    fLastTempAlarmTick = now;
    if (!FDelayedTempAlarmLogged) {
      FDelayedTempAlarmLogged = true;
      LogIndentedFmt(3, "Delayed temperature alarm on %S", GetBatteryName(true));
    }
  } else if (minPeriod > 3 * plat::OneSecond && now.DaysSince(fLastTempAlarmTick) > minPeriod) {
    if (FDelayedTempAlarmLogged) LogIndentedFmt(3, "Cleared alarm - Delayed Temperature on %S", GetBatteryName(true));
    FDelayedTempAlarmLogged = false;
  }
  return q;
}

bool TBattery::TemperatureAlarmed() {
  TModelWriteGuard g;
  // This call comes first because it renews fTAlarmDetected, which the next line reads.
  TestForDelayedTAlarm();
  if (fTAlarmDetected) return true;
  for (const auto& s : fStrings)
    if (s->IsTAlarmed()) return true;
  return false;
}

// Forgets the alarms of the battery and its strings. The reset marks go too, so an alarm that is
// still present will be logged again as new.
void TBattery::ResetAllAlarms() {
  TModelWriteGuard g;
  FLocalVAlarmReset = false;
  LogTemperatureAlarm(false, std::string());
  LogCurrentAlarm(false);
  LogImpedanceAlarm(false);
  for (const auto& s : fStrings) s->ResetAllAlarms();
  // This runs on the scan thread: the main window redraws the battery's tabs when it gets this.
  plat::PostToMainWindow(WM_SYSTEM_EVENT, seBatteryDataReady, 0, plat::MakePayload(TModelRef{FBattery_id, 0, 0}));
}

// -----------------------------------------------------------------------------------------------
// Voltage-pass timing

void TBattery::ResetVScanStats() {
  TModelWriteGuard g;
  fLastVStatsLogged = plat::Now();
  fLastVStatsTick = plat::TTick::Now();
  fVScanCount = 0;
  fAvgVScanDuration = 0;
  // A pass under way at the reset is not counted: LogVScanStop finds no start and returns.
  fVScanStart = plat::TTick();
}

void TBattery::LogVScanStart() {
  TModelWriteGuard g;
  fVScanStart = plat::TTick::Now();
}

void TBattery::LogVScanStop() {
  TModelWriteGuard g;
  // A stop without a start has no duration to count.
  if (!fVScanStart.IsSet()) return;
  const double ms = plat::TTick::Now().DaysSince(fVScanStart) * plat::MSecsPerDay;
  // A running mean needs no list of durations. With 4 passes averaging 100 ms, a fifth of 150 ms
  // gives (400 + 150) / 5 = 110 ms. The old count is needed here, so it is raised afterwards.
  fAvgVScanDuration = (fAvgVScanDuration * fVScanCount + ms) / (fVScanCount + 1);
  ++fVScanCount;
  fVScanStart = plat::TTick();
}

void TBattery::LogVScanStats() {
  TModelWriteGuard g;
  LogFmt("%s: %d DCMs (%d scans/hour, %.3f s/scan)", GetBatteryName(true), DCMCount(), fVScanCount,
         fAvgVScanDuration / 1000.0);
  // The previous log time is saved before it is overwritten, since the test for a new hour below
  // needs it.
  const TDateTime previous = fLastVStatsLogged;
  const TDateTime now = plat::Now();
  fLastVStatsLogged = now;
  fLastVStatsTick = plat::TTick::Now();
  // Starting afresh when the clock hour changes is what lets the plain count be logged as scans
  // per hour.
  if (plat::DecodeTime(now).hour != plat::DecodeTime(previous).hour) ResetVScanStats();
}

// -----------------------------------------------------------------------------------------------
// Queries

void TBattery::SetalarmTriggerText(const std::string& aText) {
  TModelWriteGuard g;
  FAlarmTriggerText = aText;
}

void TBattery::SetMinTabWidth(int aWidth) {
  TModelWriteGuard g;
  FMinTabWidth = aWidth;
}

// The sign is turned for display only; FCurrent and the power figures keep the sign of the
// readings.
double TBattery::DisplayCurrent() const {
  TModelReadGuard g;
  return fConfig.General().ReverseCurrent() ? -FCurrent : FCurrent;
}

TChargeState TBattery::DischargeState() const {
  TModelReadGuard g;
  // The tracker is null once the destructor has dropped it, while the strings are still being
  // removed.
  return fDischargeData ? fDischargeData->State() : csInactive;
}

// Returns the furthest state that any string has reached, which relies on the enum running from
// csInactive to csQualified. One inactive, one detected and one qualified string give csQualified.
TChargeState TBattery::GetMaxChargeState(TChargeType aChargeType) const {
  TModelReadGuard g;
  TChargeState m = csInactive;
  for (const auto& s : fStrings) {
    const TChargeState st = (aChargeType == ctDischarge ? s->DischargeData() : s->RechargeData()).State();
    if (st > m) m = st;
  }
  return m;
}

// The most advanced string decides, so the order of the thermal states in their enum matters.
// Without strings the result is trNotStarted.
TThermalState TBattery::ThermalState() const {
  TModelReadGuard g;
  TThermalState m = trNotStarted;
  for (const auto& s : fStrings)
    if (s->ThermalState() > m) m = s->ThermalState();
  return m;
}

int TBattery::DisconnectedStringCount() const {
  TModelReadGuard g;
  int n = 0;
  for (const auto& s : fStrings)
    if (s->Disconnected()) ++n;
  return n;
}

bool TBattery::StringVoltageAlarmed() const {
  TModelReadGuard g;
  for (const auto& s : fStrings)
    if (s->StringVoltageAlarm().Alarmed()) return true;
  return false;
}

// Treats the probes of all strings as one list. With strings of 2 and 3 probes, index 3 passes the
// first string, leaves 1 and returns the second probe of the second string. An index out of range
// gives 0, which cannot be told from a reading of 0.
double TBattery::GetTemperatures(int aIndex) const {
  TModelReadGuard g;
  if (aIndex < 0) return 0;
  int n = aIndex;
  for (const auto& s : fStrings) {
    const int count = s->TemperatureCount();
    if (n < count) return s->GetTemperatures(n);
    n -= count;
  }
  return 0;
}

int TBattery::GetModbusBatteryHoldingRegisterInfo(int /*aIndex*/) { return 32768; }

void TBattery::SetAlarmsChanged(bool aValue) {
  // A false is ignored: the mark may only be cleared by RecomputeSummary, which does the pending
  // work.
  if (aValue) FAlarmsChanged = true;
}

// Rebuilds the common alarm limits and whether the strings agree on them. AlarmsTheSame calls it
// with fSummaryLock held, which it needs because it writes fields while others may read the model.
void TBattery::RecomputeSummary() {
  FAlarmsChanged = false;
  // Holds one low and high limit pair during the rebuild. Its references are bound to the
  // battery's own fields, so Merge and FromLast write the results straight into them.
  struct Pair {
    TqmAlarmType low, high;
    bool& same;
    double &lowLimit, &highLimit;
    bool first = true;
    void Merge(TBattery_string& s) {
      double l = 0, h = 0;
      // The single & is needed: && would skip the second call when the first returns false, and
      // the high limit would stay 0.
      const bool both = s.AlarmsTheSame(low, l) & s.AlarmsTheSame(high, h);
      if (first) {
        first = false;
        lowLimit = l, highLimit = h;
        // The first string sets the limits and the flag. Later strings can only clear the flag, so
        // the limits remain those of the first.
        same = both;
      } else if (!both || !FloatsEqual(l, lowLimit) || !FloatsEqual(h, highLimit)) {
        same = false;
      }
    }
    // No string of the kind: the limits of the last string, the flag as it is.
    void FromLast(TBattery_string& s) {
      s.AlarmsTheSame(low, lowLimit);
      s.AlarmsTheSame(high, highLimit);
    }
  };
  // These values remain for a battery without strings: the same everywhere, with limits of 0.
  FSameTemperatureAlarm = FSameCurrentAlarm = FSameResistanceAlarm = FSameVoltageAlarm = true;
  FLowTemperatureAlarmLimit = FHighTemperatureAlarmLimit = 0;
  FLowCurrentAlarmLimit = FHighCurrentAlarmLimit = 0;
  FLowResistanceAlarmLimit = FHighResistanceAlarmLimit = 0;
  FLowVoltageAlarmLimit = FHighVoltageAlarmLimit = 0;
  Pair temperature{atLowTemperature, atHighTemperature, FSameTemperatureAlarm, FLowTemperatureAlarmLimit,
                   FHighTemperatureAlarmLimit};
  Pair current{atLowChargeCurrent, atHighDischargeCurrent, FSameCurrentAlarm, FLowCurrentAlarmLimit,
               FHighCurrentAlarmLimit};
  Pair resistance{atLowResistance, atHighResistance, FSameResistanceAlarm, FLowResistanceAlarmLimit,
                  FHighResistanceAlarmLimit};
  Pair voltage{atLowVoltage, atHighVoltage, FSameVoltageAlarm, FLowVoltageAlarmLimit, FHighVoltageAlarmLimit};
  for (const auto& s : fStrings) {
    if (s->HasTP()) temperature.Merge(*s);
    if (s->HasCT()) current.Merge(*s);
    // Voltage and resistance limits belong to cells, so strings without cells have no say in them.
    if (s->CellCount() > 0) {
      voltage.Merge(*s);
      resistance.Merge(*s);
    }
  }
  if (!fStrings.empty()) {
    if (temperature.first) temperature.FromLast(*fStrings.back());
    if (current.first) current.FromLast(*fStrings.back());
  }
}

// Gives the battery's limit of one alarm type in aValue and returns whether the strings agree on
// it. When they differ, aValue is only the limit of one string.
bool TBattery::AlarmsTheSame(TqmAlarmType aAlarmType, double& aValue) {
  TModelReadGuard g;
  // The read guard lets several threads in at once, and the rebuild below writes. This lock keeps
  // two of them from rebuilding together or reading a half-built summary.
  std::lock_guard summary(fSummaryLock);
  if (FAlarmsChanged) RecomputeSummary();
  switch (aAlarmType) {
    case atLowTemperature: aValue = FLowTemperatureAlarmLimit; return FSameTemperatureAlarm;
    case atHighTemperature: aValue = FHighTemperatureAlarmLimit; return FSameTemperatureAlarm;
    case atLowChargeCurrent: aValue = FLowCurrentAlarmLimit; return FSameCurrentAlarm;
    // The discharge limit is returned without its sign: -120 comes back as 120.
    case atHighDischargeCurrent: aValue = std::fabs(FHighCurrentAlarmLimit); return FSameCurrentAlarm;
    case atLowResistance: aValue = FLowResistanceAlarmLimit; return FSameResistanceAlarm;
    case atHighResistance: aValue = FHighResistanceAlarmLimit; return FSameResistanceAlarm;
    case atLowVoltage: aValue = FLowVoltageAlarmLimit; return FSameVoltageAlarm;
    case atHighVoltage: aValue = FHighVoltageAlarmLimit; return FSameVoltageAlarm;
    // These four types are not in the stored summary and are asked of the strings on each call.
    // The first string supplies aValue and the others are compared with it exactly; without
    // strings aValue stays untouched.
    case atRechargeLimit:
    case atRippleLimit:
    case atHighStringVoltage:
    case atLowStringVoltage: {
      if (fStrings.empty()) return false;
      bool same = true;
      for (size_t i = 0; i < fStrings.size(); ++i) {
        double v = 0;
        fStrings[i]->AlarmsTheSame(aAlarmType, v);
        if (i == 0) aValue = v;
        else if (v != aValue) same = false;
      }
      return same;
    }
    default: return false;
  }
}
