/*
 * Keeps one battery string: its cells, current clamps and temperature probes, the limits that
 * apply to them, and the alarm state derived from their readings. A scan pass enters through
 * OnDataReady, which measures the cells, delays and publishes the string voltage alarm, works out
 * the deviations and ohmic statistics, and then settles the status. Current and temperature arrive
 * separately through SetCurrent and SetTemperature. The alarm queries store flags that
 * ComputeAlarmed and UpdateStatus read later, so those flags must be refreshed before a status is
 * derived from them. Methods lock the model with read or write guards that nest on one thread, and
 * the cell limit summary has a lock of its own because readers rebuild it.
 */
#include "core/model/Battery_string.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>

#include "core/base/AlarmEvent.h"
#include "core/model/Battery_type.h"
#include "core/base/ControlUnit.h"
#include "core/base/Log.h"
#include "core/base/ModelTexts.h"
#include "core/base/QMConfig.h"
#include "core/base/QMUtils.h"
#include "core/files/QMDataGrid.h"
#include "core/model/TProbe_type.h"
#include "core/base/UiServices.h"
#include "core/model/cell_type.h"
#include "core/model/uChargeData.h"
#include "platform/Clock.h"
#include "platform/Format.h"
#include "platform/Messages.h"

namespace {

// The value getters call this for a negative index only; an index past the end is answered with a
// default value instead.
[[noreturn]] void IndexError(int aIndex) {
  throw std::out_of_range(plat::Format("List index out of bounds (%d)", aIndex));
}

// Population standard deviation (divided by n); 0 for no values.
template <class Get>
double StdDev(size_t n, Get get) {
  if (n == 0) return 0;
  // Two passes: the mean first, then the squared distances from it. Values 2 and 4 give mean 3,
  // squares 1 + 1 = 2, divided by 2 = 1, so the deviation is 1.
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += get(i);
  const double mean = sum / static_cast<double>(n);
  double squares = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = get(i) - mean;
    squares += d * d;
  }
  return std::sqrt(squares / static_cast<double>(n));
}

struct Extremes {
  double min = 0, max = 0, mean = 0, sum = 0;
  int minNdx = -1, maxNdx = -1;
};

// Minimum and maximum (the first extreme wins ties), sum and mean of n values. No values give 0
// everywhere and indexes -1: a string without cells has no statistics to report.
template <class Get>
Extremes Measure(size_t n, Get get) {
  Extremes e;
  if (n == 0) return e;
  // The start values lie beyond expected readings, so the first value replaces both and gets both
  // indexes. The strict comparisons below keep the earlier index when a later value is equal.
  e.min = 2147483647.0;
  e.max = -2147483647.0;
  for (size_t i = 0; i < n; ++i) {
    const double v = get(i);
    if (v < e.min) e.min = v, e.minNdx = static_cast<int>(i);
    if (v > e.max) e.max = v, e.maxNdx = static_cast<int>(i);
    e.sum += v;
  }
  e.mean = e.sum / static_cast<double>(n);
  return e;
}

// Anything other than adLow reads as "High", so a caller has to rule out adNone first.
const char* LowOrHigh(TAlarmDirection d) { return d == adLow ? "Low" : "High"; }

}  // namespace

// -----------------------------------------------------------------------------------------------
// Construction and structure

TBattery_string::TBattery_string(int aBatteryNo, int aStringNo, TQMConfig& aConfig)
    : TQMStringTabSheet(nullptr),
      fConfig(aConfig),
      fStringNo(aStringNo),
      FString_user_name(plat::IntToStr(aStringNo)),
      fBatteryNo(aBatteryNo) {
  // The check window starts closed: its end lies before now, so AlarmCheckDue stays false until
  // ResetAlarmCheckInterval opens a window.
  const plat::TTick now = plat::TTick::Now();
  fNextVCheckTick = now;
  fLastVCheckTick = now.After(-1.0);
  const double qualify = aConfig.Discharge().MinPeriod();
  fDischargeData = std::make_unique<TChargeData>(ctDischarge, qualify);
  fRechargeData = std::make_unique<TChargeData>(ctRecharge, qualify);
  // The trackers hold a plain pointer back to the string. SetParentBattery adds the battery later,
  // once it is known.
  fDischargeData->BatteryString = this;
  fRechargeData->BatteryString = this;
  fStats.Reset();
  SetTabVisible(true);
  // The handler captures this object's address, so the string has to stay at one place in memory
  // for as long as fRipple can call it.
  fRipple.OnAlarm = [this](TAlarmable& a) { OnRippleAlarm(a); };
}

TBattery_string::~TBattery_string() {
  // The trackers go first because they point back at this string. The lists are then emptied from
  // the back, so the items are destroyed in the reverse of the order they were added.
  fDischargeData.reset();
  fRechargeData.reset();
  while (!fCells.empty()) fCells.pop_back();
  while (!Cclamp_list.empty()) Cclamp_list.pop_back();
  while (!TProbe_list.empty()) TProbe_list.pop_back();
}

void TBattery_string::SetParentBattery(plat::TControlBase* aBattery) {
  // A null pointer fails the cast as well, so it raises the same exception. This happens before
  // the guard is taken and before anything changes.
  auto* battery = dynamic_cast<TBattery*>(aBattery);
  if (!battery) throw EBatteryString("A string must have a parent TBattery object");
  TModelWriteGuard g;
  FBattery = battery;
  if (battery->ChildPageControl) SetPageControl(battery->ChildPageControl);
  // The battery's own number replaces the one given to the constructor, so the string cannot
  // disagree with its parent.
  fBatteryNo = battery->battery_id();
  fDischargeData->Battery = battery;
  fRechargeData->Battery = battery;
}

TBattery* TBattery_string::ParentBattery() const {
  TModelReadGuard g;
  return FBattery;
}

IModelBattery* TBattery_string::Battery() const {
  TModelReadGuard g;
  return FBattery;
}

void TBattery_string::Setstring_user_name(const std::string& aName) {
  TModelWriteGuard g;
  // An empty name puts the string number back as the label, which FullName recognizes as "no name
  // of its own".
  FString_user_name = aName.empty() ? plat::IntToStr(fStringNo) : aName;
}

std::string TBattery_string::UserLabel() const {
  TModelReadGuard g;
  return FString_user_name;
}

std::string TBattery_string::GetStringName(bool aDefaultLanguage) const {
  return modeltext::Text("IDS_5000", aDefaultLanguage) + " " + UserLabel();
}

std::string TBattery_string::FullName() const {
  // String 3 with the label "3" has no name of its own and gets the composed GetStringName text;
  // with the label "North" it is just "North".
  const std::string label = UserLabel();
  return label != plat::IntToStr(fStringNo) ? label : GetStringName(false);
}

std::string TBattery_string::BatteryNameEn() const {
  // Without a battery the name is empty, and the log lines built from it simply lack that part.
  return FBattery ? FBattery->GetBatteryName(true) : std::string();
}

void TBattery_string::add_cell(std::unique_ptr<TCell_panel> aCell) {
  if (!aCell) return;
  TModelWriteGuard g;
  // The first cell with a number other than 0 decides the control unit and the port; cells added
  // later do not change them.
  if (FCtrl_number == 0) FCtrl_number = aCell->CUNo();
  if (FPort_number == 0) FPort_number = aCell->PortNo();
  const int dcm = aCell->DCMNo();
  // -1 means no cell yet, so the first cell sets both ends. DCM numbers 5, 7 and 6 give the range
  // 5 to 7.
  if (fMin_DCM_Number == -1 || dcm < fMin_DCM_Number) fMin_DCM_Number = dcm;
  if (fMax_DCM_Number == -1 || dcm > fMax_DCM_Number) fMax_DCM_Number = dcm;
  fCells.push_back(std::move(aCell));
  // Only marks the cell limit summary as stale; AlarmsTheSame rebuilds it when it is next asked.
  FAlarmsChanged = true;
}

void TBattery_string::AddCurrentClamp(std::unique_ptr<TCurrent_clamp> aClamp) {
  if (!aClamp) return;
  TModelWriteGuard g;
  Cclamp_list.push_back(std::move(aClamp));
}

void TBattery_string::AddTemperatureProbe(std::unique_ptr<Ttemp_probe> aProbe) {
  if (!aProbe) return;
  TModelWriteGuard g;
  TProbe_list.push_back(std::move(aProbe));
}

int TBattery_string::DCMCount() const {
  TModelReadGuard g;
  // A string without cells has no DCM (its range is still -1/-1).
  if (fMin_DCM_Number < 0 || fMax_DCM_Number < 0) return 0;
  // This is the width of the number range, not a count of distinct numbers: cells on DCM 5 and 9
  // alone give 5.
  return fMax_DCM_Number - fMin_DCM_Number + 1;
}

void TBattery_string::AlarmsChanged() {
  // The summary is not rebuilt here but on the next AlarmsTheSame call, so a series of limit
  // changes costs one rebuild.
  FAlarmsChanged = true;
  if (TBattery* b = FBattery) b->SetAlarmsChanged(true);
}

TAlarmStringSource TBattery_string::AlarmSource() const {
  // All labels and numbers are copied under one guard, so an event never mixes an old label with a
  // new number.
  TModelReadGuard g;
  TAlarmStringSource s;
  s.HasBattery = FBattery != nullptr;
  if (FBattery) {
    s.BatteryLabel = FBattery->UserLabel();
    s.BatteryNo = FBattery->battery_id();
  }
  s.StringLabel = FString_user_name;
  s.StringNo = fStringNo;
  return s;
}

// -----------------------------------------------------------------------------------------------
// Items by index

TCell_panel* TBattery_string::GetCells(int aIndex) const {
  TModelReadGuard g;
  // Both ends are checked, so a bad index gives nullptr. The string keeps ownership: the pointer
  // is good only while the cell stays in the list.
  if (aIndex < 0 || aIndex >= static_cast<int>(fCells.size())) return nullptr;
  return fCells[static_cast<size_t>(aIndex)].get();
}

double TBattery_string::GetVoltages(int aIndex) const {
  TModelReadGuard g;
  // A negative index is a caller's error and throws, while an index past the end reads as 0 volts.
  // The resistance, temperature and current getters return -1 there instead.
  if (aIndex < 0) IndexError(aIndex);
  if (aIndex >= static_cast<int>(fCells.size())) return 0;
  return fCells[static_cast<size_t>(aIndex)]->Voltage();
}

double TBattery_string::GetResistances(int aIndex) const {
  TModelReadGuard g;
  if (aIndex < 0) IndexError(aIndex);
  if (aIndex >= static_cast<int>(fCells.size())) return -1;
  return fCells[static_cast<size_t>(aIndex)]->OhmicValue();
}

Ttemp_probe* TBattery_string::GetTemperatureProbes(int aIndex) const {
  TModelReadGuard g;
  if (aIndex < 0 || aIndex >= static_cast<int>(TProbe_list.size())) return nullptr;
  return TProbe_list[static_cast<size_t>(aIndex)].get();
}

double TBattery_string::GetTemperatures(int aIndex) const {
  TModelReadGuard g;
  if (aIndex < 0) IndexError(aIndex);
  if (aIndex >= static_cast<int>(TProbe_list.size())) return -1;
  return TProbe_list[static_cast<size_t>(aIndex)]->reading();
}

TCurrent_clamp* TBattery_string::GetCurrentClamps(int aIndex) const {
  TModelReadGuard g;
  if (aIndex < 0 || aIndex >= static_cast<int>(Cclamp_list.size())) return nullptr;
  return Cclamp_list[static_cast<size_t>(aIndex)].get();
}

double TBattery_string::GetCurrents(int aIndex) const {
  TModelReadGuard g;
  if (aIndex < 0) IndexError(aIndex);
  if (aIndex >= static_cast<int>(Cclamp_list.size())) return -1;
  return Cclamp_list[static_cast<size_t>(aIndex)]->reading();
}

double TBattery_string::GetDisplayCurrent(int aIndex) const {
  TModelReadGuard g;
  if (aIndex < 0) IndexError(aIndex);
  // A missing clamp gives 0 here, not the -1 of GetCurrents, which would look like a real current
  // once the sign is reversed for display.
  if (aIndex >= static_cast<int>(Cclamp_list.size())) return 0;
  return FormatDisplayCurrent(Cclamp_list[static_cast<size_t>(aIndex)]->reading());
}

int TBattery_string::CellCount() const {
  TModelReadGuard g;
  return static_cast<int>(fCells.size());
}

int TBattery_string::CurrentCount() const {
  TModelReadGuard g;
  return static_cast<int>(Cclamp_list.size());
}

int TBattery_string::TemperatureCount() const {
  TModelReadGuard g;
  return static_cast<int>(TProbe_list.size());
}

Ttemp_probe* TBattery_string::HighestTP() const {
  TModelReadGuard g;
  // Only readings above 0 compete, and the first of equal readings wins. Readings -2, 21 and 25
  // give the third probe.
  Ttemp_probe* best = nullptr;
  for (const auto& p : TProbe_list)
    if (p->reading() > 0 && (!best || p->reading() > best->reading())) best = p.get();
  // When no reading is above 0 the first probe stands in, so nullptr means that the string has no
  // probes at all.
  if (!best && !TProbe_list.empty()) best = TProbe_list.front().get();
  return best;
}

// -----------------------------------------------------------------------------------------------
// Current

void TBattery_string::SetCurrent(double aCurrent) {
  TModelWriteGuard g;
  FCurrent = aCurrent;
  // FHC_limit is held as a negative number because a discharge current is negative, so "too much
  // discharge" means below the limit. A limit of 0 means "not set".
  const bool hcSet = FHC_limit != 0;
  const bool lcSet = FLC_limit != 0;
  // With a discharge limit of -50, a current of -60 is below it and gives adHigh. With a charge
  // limit of 5 and the same discharge limit, a current of 3 is below 5 but not below -50 and gives
  // adLow.
  if ((hcSet && aCurrent < FHC_limit) || (lcSet && aCurrent < FLC_limit)) {
    // Against the discharge limit even when it is not set: a discharge current is below 0.
    fCurrentAlarm = aCurrent < FHC_limit ? adHigh : adLow;
    // The battery is called for each reading in alarm, not just the first; the return to adNone is
    // not reported by this call.
    if (FBattery) FBattery->OnStringCurrentAlarm(this);
  } else {
    fCurrentAlarm = adNone;
  }
  const bool recharge = fRechargeLimit != 0 && aCurrent > fRechargeLimit;
  const bool discharge = hcSet && aCurrent < FHC_limit;
  // Both trackers are told about each reading, also with false, since that is how a tracker learns
  // that its condition has ended.
  fRechargeData->UpdateState(recharge);
  fDischargeData->UpdateState(discharge);
  // Power needs a string voltage. Until one is known neither reading is added, so each current
  // reading in a tracker has its power reading.
  if (FString_voltage > 0) {
    for (TChargeData* tracker : {fRechargeData.get(), fDischargeData.get()}) {
      if (tracker->State() == csInactive) continue;
      tracker->AddCurrentReading(aCurrent);
      tracker->AddPowerReading(aCurrent * FString_voltage);
    }
  }
}

double TBattery_string::DisplayCurrent() const {
  TModelReadGuard g;
  // Without a clamp there is no measured current, so a stored FCurrent is not shown.
  if (Cclamp_list.empty()) return 0;
  return FormatDisplayCurrent(FCurrent);
}

double TBattery_string::FormatDisplayCurrent(double aValue) const {
  // The sign is reversed for display only; SetCurrent compares limits with the unreversed value.
  return fConfig.General().ReverseCurrent() ? -aValue : aValue;
}

// -----------------------------------------------------------------------------------------------
// Limits

void TBattery_string::LoadProbeAlarms(const TQMDataGrid& aConfigGrid) {
  TModelWriteGuard g;
  // The gate's reader: a cell that holds no limit is refused (EGridLimit) before anything changes.
  auto lc = TLimitGate::NotSet(limitrange::kCurrent), hc = lc;
  auto lt = TLimitGate::NotSet(limitrange::kTemperature), ht = lt;
  if (!Cclamp_list.empty()) {
    // The row of the first clamp stands for the whole string, as does the row of the first probe
    // below.
    const int row = Cclamp_list.front()->config_loc();
    lc = GridLimit(limitcol::LC, row, aConfigGrid.Cells(gridcol::LC, row));
    hc = GridLimit(limitcol::HC, row, aConfigGrid.Cells(gridcol::HC, row));
  }
  if (!TProbe_list.empty()) {
    const int row = TProbe_list.front()->config_loc();
    lt = GridLimit(limitcol::LT, row, aConfigGrid.Cells(gridcol::LT, row));
    ht = GridLimit(limitcol::HT, row, aConfigGrid.Cells(gridcol::HT, row));
  }
  // The members are assigned only after all four limits have been read, so a refused one leaves
  // the old set complete.
  FLC_limit = static_cast<float>(lc.Value());
  // A configured 50 becomes -50, the form SetCurrent compares with, while 0 stays 0 for "not set".
  FHC_limit = static_cast<float>(hc.Value() > 0 ? -hc.Value() : hc.Value());
  fHC_Limit_Set = FHC_limit != 0;
  FLT_limit = static_cast<float>(lt.Value());
  FHT_limit = static_cast<float>(ht.Value());
  for (const auto& p : TProbe_list) {
    // A probe whose limits cannot be loaded is logged and passed over; the other probes still load
    // and the string's own limits stay as assigned above.
    try {
      p->LoadAlarms(aConfigGrid);
    } catch (const std::exception& e) {
      LogErrorFmt("Temperature probe %s of %s: limits not loaded: %s", p->GetUserLabel(),
                  GetStringName(true), e.what());
    }
  }
  AlarmsChanged();
}

void TBattery_string::SetHC_limit(TLimit<limitkind::Current> aValue) {
  TModelWriteGuard g;
  const float v = static_cast<float>(aValue.Value());
  // The same sign rule as in LoadProbeAlarms: a positive 50 is stored as -50. The flag after it
  // has to follow each change, because DischargeActive relies on it.
  FHC_limit = v > 0 ? -v : v;
  fHC_Limit_Set = FHC_limit != 0;
  AlarmsChanged();
}

void TBattery_string::SetLC_limit(TLimit<limitkind::Current> aValue) {
  TModelWriteGuard g;
  FLC_limit = static_cast<float>(aValue.Value());
  AlarmsChanged();
}

void TBattery_string::SetHT_limit(TLimit<limitkind::Temperature> aValue) {
  TModelWriteGuard g;
  FHT_limit = static_cast<float>(aValue.Value());
  AlarmsChanged();
}

void TBattery_string::SetLT_limit(TLimit<limitkind::Temperature> aValue) {
  TModelWriteGuard g;
  FLT_limit = static_cast<float>(aValue.Value());
  AlarmsChanged();
}

void TBattery_string::SetRechargeLimit(TLimit<limitkind::Recharge> aValue) {
  TModelWriteGuard g;
  // The cell limit summary does not contain this limit. AlarmsTheSame reads it directly, and
  // SetCurrent uses it from the next reading on.
  fRechargeLimit = aValue;
}

void TBattery_string::RecomputeSummary() {
  // Must run under fSummaryLock, since it rewrites members that readers share. If no cell can
  // measure a quantity, its "same" flag stays true with both limits 0.
  FAlarmsChanged = false;
  FSameVoltageAlarm = FSameResistanceAlarm = true;
  FLowVoltageAlarmLimit = FHighVoltageAlarmLimit = 0;
  FLowResistanceAlarmLimit = FHighResistanceAlarmLimit = 0;
  bool firstVoltage = true, firstResistance = true;
  auto merge = [](const TCell_panel& cell, TqmAlarmType low, TqmAlarmType high, bool& first, bool& same,
                  double& lowLimit, double& highLimit) {
    double l = 0, h = 0;
    // The single & is deliberate in effect: both calls run even when the first returns false, so l
    // and h are both asked for before they are compared.
    const bool both = cell.GetAlarmValue(low, l) & cell.GetAlarmValue(high, h);
    // The first cell sets the reference pair and later cells are compared with it. Cells with
    // 2.1/2.4, 2.1/2.4 and 2.1/2.5 end as "not the same", and the reported limits remain 2.1/2.4.
    if (first) {
      first = false;
      lowLimit = l, highLimit = h;
      same = both;
    } else if (!both || !FloatsEqual(l, lowLimit) || !FloatsEqual(h, highLimit)) {
      same = false;
    }
  };
  for (const auto& cell : fCells) {
    if (!cell) continue;
    // Once both quantities are known to differ, no further cell can change the result.
    if (!FSameVoltageAlarm && !FSameResistanceAlarm) break;
    if (cell->CanMeasure(dcmOptVoltage))
      merge(*cell, atLowVoltage, atHighVoltage, firstVoltage, FSameVoltageAlarm, FLowVoltageAlarmLimit,
            FHighVoltageAlarmLimit);
    if (cell->CanMeasure(dcmOptOhmic))
      merge(*cell, atLowResistance, atHighResistance, firstResistance, FSameResistanceAlarm,
            FLowResistanceAlarmLimit, FHighResistanceAlarmLimit);
  }
}

bool TBattery_string::AlarmsTheSame(TqmAlarmType aAlarmType, double& aValue) {
  TModelReadGuard g;
  // The model guard alone lets several readers in at once, and a reader may rebuild the summary,
  // so this lock makes them take turns. It is taken after the model guard; keep that order.
  std::lock_guard summary(fSummaryLock);
  if (FAlarmsChanged) RecomputeSummary();
  switch (aAlarmType) {
    case atLowTemperature:
    case atHighTemperature: {
      // The string's limit is handed out even when the answer is false, so a caller must look at
      // the result before showing it as common to all probes.
      aValue = aAlarmType == atLowTemperature ? FLT_limit : FHT_limit;
      if (TProbe_list.empty()) return false;
      for (const auto& p : TProbe_list)
        if (!FloatsEqual(p->LowLimit(), FLT_limit) || !FloatsEqual(p->HighLimit(), FHT_limit)) return false;
      return true;
    }
    case atLowChargeCurrent: aValue = FLC_limit; return !Cclamp_list.empty();
    // The stored negative limit is returned as a positive number of amperes, the form in which
    // limits are entered.
    case atHighDischargeCurrent: aValue = std::fabs(FHC_limit); return !Cclamp_list.empty();
    case atLowResistance: aValue = FLowResistanceAlarmLimit; return FSameResistanceAlarm;
    case atHighResistance: aValue = FHighResistanceAlarmLimit; return FSameResistanceAlarm;
    case atLowVoltage: aValue = FLowVoltageAlarmLimit; return FSameVoltageAlarm;
    case atHighVoltage: aValue = FHighVoltageAlarmLimit; return FSameVoltageAlarm;
    case atRechargeLimit: aValue = fRechargeLimit; return true;
    case atRippleLimit: aValue = fRipple.HighLimit(); return true;
    case atHighStringVoltage: aValue = fStringVoltageAlarmSetting.HighLimit(); return true;
    case atLowStringVoltage: aValue = fStringVoltageAlarmSetting.LowLimit(); return true;
    // For any other alarm type aValue is left as the caller had it.
    default: return false;
  }
}

bool TBattery_string::CanMeasure(uint8_t aKind) const {
  TModelReadGuard g;
  // Ripple requires that each cell with a DCM can measure it, while for other kinds one such cell
  // is enough. A string without cells therefore answers true for ripple and false for the rest.
  if (aKind == dcmOptRipple) {
    for (const auto& cell : fCells)
      if (cell->DCM() && !cell->CanMeasure(aKind)) return false;
    return true;
  }
  for (const auto& cell : fCells)
    if (cell->DCM() && cell->CanMeasure(aKind)) return true;
  return false;
}

// -----------------------------------------------------------------------------------------------
// Scan results

bool TBattery_string::OnDataReady(int aScanType, TScanState aUserZScanState, int aVSensitivity) {
  TModelWriteGuard g;
  fHasData = true;
  // The hours of the day are compared, so a countdown last logged at 10:59 is due again at 11:00,
  // not an hour later.
  if (fThermalState == trWarn && !fThermalPaused &&
      plat::DecodeTime(plat::Now()).hour != plat::DecodeTime(fThermalStateLastLogged).hour)
    LogThermalCountdown();
  // An ohmic pass refreshes the voltage figures too. A disabled string skips this, but its status
  // is still updated below.
  if ((aScanType == smVoltage || aScanType == smOhmic) && !disabled()) {
    OnAfterVoltageReadings(aVSensitivity);
    ComputeStandardDeviations();
  }
  if (aScanType == smOhmic) {
    // After a stop request the cells may hold a mix of new and old values, so the ohmic statistics
    // keep their previous figures.
    if (aUserZScanState == ssStopRequested) {
      fUserZScanRequest = ssAborted;
    } else {
      ComputeOhmicStatistics();
      fUserZScanRequest = ssComplete;
    }
  }
  // The order matters: UpdateStatus refreshes the stored voltage and ohmic flags that isAlarmed
  // then reads.
  UpdateStatus();
  return isAlarmed();
}

void TBattery_string::OnAfterVoltageReadings(int aVSensitivity) {
  TModelWriteGuard g;
  // The string voltage is the sum of its cells: 2.2, 2.1 and 2.3 V give 6.6 V, mean 2.2, minimum
  // 2.1 at index 1 and maximum 2.3 at index 2.
  const Extremes v = Measure(fCells.size(), [this](size_t i) { return fCells[i]->Voltage(); });
  FStringCellMinVoltage = v.min, FStringCellMinVoltageNdx = v.minNdx;
  FStringCellMaxVoltage = v.max, FStringCellMaxVoltageNdx = v.maxNdx;
  FStringCellAvgVoltage = v.mean;
  FString_voltage = v.sum;
  fHasVoltageData = true;
  // The REST API's statistics of the string: its own cells (the deviations follow with the pass).
  fStats.minCellVoltage = v.min;
  fStats.maxCellVoltage = v.max;
  fStats.avgCellVoltage = v.mean;
  fStats.cellCount = static_cast<int32_t>(fCells.size());

  if (fRipple.Enabled()) {
    // Each DCM counts once, at its first cell of the string: a cell on a channel not above the
    // previous cell's starts a new DCM.
    double ripple = 0;
    // Starting at 3 lets a first cell on any channel up to 3 count. Channels 2, 3, 0, 1 count at 2
    // (not above 3) and at 0 (not above 3), so two DCMs are added.
    int previous = 3;
    for (const auto& cell : fCells) {
      const int channel = cell->Unit_channel();
      if (cell->DCM() && cell->CanMeasure(dcmOptRipple) && channel <= previous) ripple += cell->DCM()->Data.Ripple;
      // Updated for skipped cells as well, otherwise the next cell would be compared with the
      // wrong neighbour.
      previous = channel;
    }
    fRipple.SetValue(ripple);
  }

  TAlarmSetting& s = fStringVoltageAlarmSetting;
  TAlarmDirection d = adNone;
  // A limit of 0 is not checked. If both limits are crossed, the low test runs last and wins.
  if (s.HighLimit() > 0 && FString_voltage > s.HighLimit()) d = adHigh;
  if (s.LowLimit() > 0 && FString_voltage < s.LowLimit()) d = adLow;
  // A change of direction starts the count again, so only consecutive passes with the same result
  // add up.
  if (d != s.DelayedAlarmState) {
    s.DelayedAlarmCount = 0;
    s.DelayedAlarmState = d;
  }
  // Counting stops at the largest value, so a condition that lasts for a very long time cannot
  // overflow the counter.
  if (s.DelayedAlarmCount < INT32_MAX) ++s.DelayedAlarmCount;
  // With a sensitivity of 3, three passes in a row above the high limit count 1, 2, 3 and the
  // state changes on the third. The end of an alarm is delayed in the same way.
  const TAlarmDirection n = s.DelayedAlarmCount >= aVSensitivity ? d : s.State;
  if (n == s.State) return;
  const TAlarmDirection o = s.State;
  // The new state is stored before it is published, and the old one is kept in o so that the alarm
  // that was open can be ended.
  s.State = n;
  if (n != adNone)
    LogFmt("%s String voltage alarm tripped by %s Voltage=%.1f (%s)", BatteryNameEn(), GetStringName(true),
           FString_voltage, LowOrHigh(n));
  else
    LogFmt("%s String voltage alarm ended on %s", BatteryNameEn(), GetStringName(true));
  PublishStringVoltageAlarm(o, n);
}

void TBattery_string::Publish(std::unique_ptr<TAlarmEvent> aEvent) {
  if (!aEvent || !SaveAndPublishAlarm) return;
  try {
    SaveAndPublishAlarm(std::move(aEvent));
  } catch (const std::exception& e) {
    // The receiver owns the event from the call on; the string's pass goes on.
    LogErrorFmt("%s %s: alarm event not saved: %s", BatteryNameEn(), GetStringName(true), e.what());
  }
}

void TBattery_string::PublishStringVoltageAlarm(TAlarmDirection aOld, TAlarmDirection aNew) {
  // A string without a battery produces no event.
  if (!SaveAndPublishAlarm || !FBattery) return;
  // Fills what the end and start events share. The event concerns the whole string, so the cell
  // and probe fields are cleared.
  auto fill = [this](TAlarmEvent& e) {
    e.BatteryLabel = FBattery->UserLabel();
    e.BatteryNo = FBattery->battery_id();
    e.StringLabel = FString_user_name;
    e.StringNo = fStringNo;
    e.BlkFr = 0;
    e.BlkTo = 0;
    e.CellLabel.clear();
    e.ProbeNumber = 0;
    // One moment supplies both time values of the event, so they cannot fall on different sides of
    // a tick.
    const plat::TMoment now = plat::TMoment::Now();
    e.SetTime(TAlarmEventFactory::LocalTimeStamp(now.Instant()), now);
  };
  // Indexed by the direction's number, so the order of TAlarmDirection matters here. The checks
  // below keep adNone from being used as an index.
  const std::string_view code[] = {alarmcode::SLV, alarmcode::SLV, alarmcode::SHV};
  // Low straight to high (or back): the open alarm ends before the new one starts, so that the
  // event store does not keep an alarm that never ends.
  if (aOld != adNone) {
    auto end = std::make_unique<TAlarmEndEvent>();
    fill(*end);
    end->AlarmType = code[aOld];
    Publish(std::move(end));
  }
  if (aNew != adNone) {
    auto start = std::make_unique<TAlarmStartEvent>();
    fill(*start);
    start->AlarmType = code[aNew];
    // The start event carries the limits and the voltage of this moment, so later limit changes do
    // not alter what it says.
    start->LowLimit = static_cast<float>(fStringVoltageAlarmSetting.LowLimit());
    start->HighLimit = static_cast<float>(fStringVoltageAlarmSetting.HighLimit());
    start->Value = static_cast<float>(FString_voltage);
    Publish(std::move(start));
  }
}

void TBattery_string::OnRippleAlarm(TAlarmable& aSender) {
  // The battery is told first, and also when no receiver for events is set.
  if (FBattery) FBattery->HandleStringAlarmable(this, aSender);
  if (!SaveAndPublishAlarm) return;
  if (aSender.LastState != adNone && aSender.Alarm != adNone) {
    // Low straight to high (or back): the open alarm ends first.
    TAlarmable ended(aSender.Reading);
    ended.LastState = aSender.LastState;
    Publish(TAlarmEventFactory::ProduceAlarm(AlarmSource(), ended));
  }
  Publish(TAlarmEventFactory::ProduceAlarm(AlarmSource(), aSender));
}

void TBattery_string::ComputeStandardDeviations() {
  const size_t n = fCells.size();
  // Both deviations are worked out on voltage passes too; the ohmic one then rests on the values
  // the cells hold at that time.
  fStats.stdDevVoltage = StdDev(n, [this](size_t i) { return fCells[i]->Voltage(); });
  fStats.stdDevOhmic = StdDev(n, [this](size_t i) { return fCells[i]->OhmicValue(); });
}

void TBattery_string::ComputeOhmicStatistics() {
  // Called only after an ohmic scan that was not stopped; without cells all figures become 0 and
  // the indexes -1.
  const Extremes z = Measure(fCells.size(), [this](size_t i) { return fCells[i]->OhmicValue(); });
  FStringCellMinResistance = z.min, FStringCellMinResistanceNdx = z.minNdx;
  FStringCellMaxResistance = z.max, FStringCellMaxResistanceNdx = z.maxNdx;
  FStringCellAvgResistance = z.mean;
}

void TBattery_string::SetTemperature(double aValue) {
  TModelWriteGuard g;
  FTemperature = aValue;
  // The first reading sets both ends, so no start value can pass for a measured extreme. Readings
  // 21, 19 and 25 leave a minimum of 19 and a maximum of 25.
  if (!fHasTempData) {
    FMin_temperature = FMax_temperature = aValue;
    fHasTempData = true;
    return;
  }
  if (aValue < FMin_temperature) FMin_temperature = aValue;
  if (aValue > FMax_temperature) FMax_temperature = aValue;
}

// -----------------------------------------------------------------------------------------------
// Alarm queries

bool TBattery_string::VAlarmed() const {
  TModelReadGuard g;
  // The string voltage and ripple alarms are looked at first, and the cells only until one is
  // found in alarm.
  bool v = fStringVoltageAlarmSetting.State != adNone || fRipple.InAlarm();
  for (size_t i = 0; !v && i < fCells.size(); ++i) v = fCells[i]->isVAlarmed();
  // The result is kept for ComputeAlarmed and UpdateStatus, which read the flag without going
  // through the cells again.
  fVoltageAlarm = v;
  return v;
}

bool TBattery_string::ZAlarmed() const {
  TModelReadGuard g;
  bool z = false;
  for (size_t i = 0; !z && i < fCells.size(); ++i) z = fCells[i]->isZAlarmed();
  // Stored for the same later use as the voltage flag; one alarmed cell is enough to set it.
  fResistanceAlarm = z;
  return z;
}

bool TBattery_string::IsTAlarmed() const {
  TModelReadGuard g;
  // This is the flag TestForDelayedTAlarm last stored; the probes are not asked here, so a fresh
  // answer needs that call first.
  if (fDelayedTemperatureAlarm) return true;
  for (const auto& cell : fCells)
    if (cell->isTAlarmed()) return true;
  return false;
}

bool TBattery_string::TestForDelayedTAlarm() const {
  TModelReadGuard g;
  bool d = false;
  for (size_t i = 0; !d && i < TProbe_list.size(); ++i) d = TProbe_list[i]->DelayedAlarm() != adNone;
  // Stored even when false, which is how the flag clears once no probe has a delayed alarm.
  fDelayedTemperatureAlarm = d;
  return d;
}

bool TBattery_string::ComputeAlarmed() const {
  // Reads stored states only. Any current alarm counts here, while UpdateStatus accepts a high
  // discharge current only during a qualified discharge. The thermal comparison relies on the
  // order of the state values.
  return fCurrentAlarm != adNone || fThermalState > trDetected || fResistanceAlarm ||
         fDelayedTemperatureAlarm || fVoltageAlarm || fStringVoltageAlarmSetting.State != adNone ||
         fRipple.Alarm != adNone;
}

bool TBattery_string::isAlarmed() const {
  TModelReadGuard g;
  const bool now = ComputeAlarmed();
  // Readers on several threads may ask at once: one of them sees the change and reports it.
  if (fAlarmed.exchange(now) != now && OnChange) {
    try {
      OnChange(const_cast<TBattery_string*>(this));
    } catch (const std::exception& e) {
      LogErrorFmt("Exception calling TBattery_String.OnChange handler: %s", e.what());
    }
  }
  return now;
}

// -----------------------------------------------------------------------------------------------
// Enable and disable

void TBattery_string::Setdisabled(bool aValue) {
  TModelWriteGuard g;
  // Changes the string's flag alone; disable_all_cells and EnableAllCells also switch the cells.
  FDisabled = aValue;
}

void TBattery_string::disable_all_cells() {
  TModelWriteGuard g;
  // One tick serves both times, so the comms check interval starts exactly when the string was
  // disabled.
  const plat::TTick now = plat::TTick::Now();
  fDisabledTick = now;
  FDisabled = true;
  fLastCommsCheckTick = now;
  for (const auto& cell : fCells) cell->SetIsEnabled(false);
}

void TBattery_string::EnableAllCells() {
  TModelWriteGuard g;
  FDisabled = false;
  for (const auto& cell : fCells) cell->SetIsEnabled(true);
}

void TBattery_string::SetUserDisabled(bool aValue) {
  TModelWriteGuard g;
  FUserDisabled = aValue;
  for (const auto& cell : fCells) {
    if (aValue) cell->UserDisable(true);
    else cell->UserEnable(true);
  }
  // The string's own status is settled before the battery is asked to check its strings.
  UpdateStatus();
  if (FBattery) FBattery->CheckPresentStatus();
}

void TBattery_string::SetLastCommsCheck(plat::TTick aTick) {
  TModelWriteGuard g;
  fLastCommsCheckTick = aTick;
}

bool TBattery_string::DischargeActive() const {
  TModelReadGuard g;
  // The flag alone is not enough: without a clamp or a discharge limit there is nothing to judge a
  // discharge by.
  return FIn_discharge && !Cclamp_list.empty() && fHC_Limit_Set;
}

void TBattery_string::SetDischargeActive(bool aValue) {
  TModelWriteGuard g;
  FIn_discharge = aValue;
}

void TBattery_string::ResetAlarmCheckInterval(double aInterval, double aLimit) {
  TModelWriteGuard g;
  const plat::TTick now = plat::TTick::Now();
  // The two ticks bound a window for AlarmCheckDue. With an interval of 60 and a limit of 600,
  // checks are due after 60 and up to 600, in the unit After takes.
  fNextVCheckTick = now.After(aInterval);
  fLastVCheckTick = now.After(aLimit);
}

void TBattery_string::SetNextVCheckTime(double aInterval) {
  TModelWriteGuard g;
  // Moves only the start of the window; its end stays where ResetAlarmCheckInterval put it, so
  // repeated checks still come to a stop.
  fNextVCheckTick = plat::TTick::Now().After(aInterval);
}

bool TBattery_string::AlarmCheckDue() const {
  TModelReadGuard g;
  const plat::TTick now = plat::TTick::Now();
  // VAlarmed comes first, so the stored voltage flag is refreshed on each call, even outside the
  // window.
  return VAlarmed() && now <= fLastVCheckTick && now > fNextVCheckTick;
}

// Only leaves a request. OnDataReady later replaces it with ssComplete, or with ssAborted if a
// stop was requested meanwhile.
void TBattery_string::RequestZScan() { SetUserZScanRequest(ssStartRequested); }

void TBattery_string::SetUserZScanRequest(TScanState aState) {
  TModelWriteGuard g;
  fUserZScanRequest = aState;
}

void TBattery_string::ResetAllAlarms() {
  TModelWriteGuard g;
  FIn_discharge = false;
  if (fStringVoltageAlarmSetting.State != adNone) fStringVoltageAlarmSetting.Reset();
  for (const auto& p : TProbe_list) p->ResetAlarm();
  fRipple.ResetAlarm();
  // Cells that are not enabled keep their alarm status.
  for (const auto& cell : fCells)
    if (cell->IsEnabled()) cell->ResetAlarmStatus(false);
  // This runs on the scan thread: the main window redraws the string's tab when it gets this.
  plat::PostToMainWindow(WM_SYSTEM_EVENT, seStringDataReady, 0,
                         plat::MakePayload(TModelRef{fBatteryNo, fStringNo, 0}));
}

// -----------------------------------------------------------------------------------------------
// Status

TChargeState TBattery_string::BatteryDischargeState() const {
  // Without a battery no discharge counts as qualified.
  return FBattery ? FBattery->DischargeState() : csInactive;
}

void TBattery_string::UpdateStatus() {
  TModelWriteGuard g;
  // A string without a battery keeps the status it has.
  if (!FBattery) return;
  TAlarmState s;
  // Disabled takes precedence over missing data, and missing data over any alarm.
  if (disabled()) {
    s = asDisabled;
  } else if (!fHasData) {
    s = asNoData;
  } else {
    // The stored voltage and ohmic flags are refreshed first: only the battery's recomputation
    // and the readers stored them, so they could be a whole pass old, and a string with a cell
    // just gone into alarm would report itself in order (and its battery would follow).
    VAlarmed();
    ZAlarmed();
    // A low charge current raises the alarm at once, but a high discharge current only while the
    // battery's discharge is qualified, so a short load does not mark the string as alarmed.
    const bool alarmed = fThermalState == trWarn || fThermalState == trCutoff || fVoltageAlarm ||
                         fResistanceAlarm || IsTAlarmed() || fStringVoltageAlarmSetting.State != adNone ||
                         fRipple.Alarm != adNone || fCurrentAlarm == adLow ||
                         (fCurrentAlarm == adHigh && BatteryDischargeState() == csQualified);
    s = alarmed ? asAlarmed : asNoAlarm;
  }
  SetStatus(s);
}

void TBattery_string::SetStatus(TAlarmState aStatus) {
  // Only a change is reported, so repeated passes with the same result do not call the handler.
  if (aStatus == fStatus) return;
  // Stored before the call, so the handler sees the new status. An exception from it is logged and
  // goes no further, and the status stays changed.
  fStatus = aStatus;
  if (!OnChange) return;
  try {
    OnChange(this);
  } catch (const std::exception& e) {
    LogErrorFmt("Exception calling TBattery_String.OnChange handler: %s", e.what());
  } catch (...) {
    LogError("Exception calling TBattery_String.OnChange handler");
  }
}

bool TBattery_string::NotRead() const {
  TModelReadGuard g;
  // One cell with a lost loop is enough; a string without cells answers false.
  return std::any_of(fCells.begin(), fCells.end(), [](const auto& c) { return c && c->LoopLost(); });
}

// The tab drawing writes it while a view holds the read guard: an atomic of its own, no lock.
void TBattery_string::SetDisplayStatus(TAlarmState aStatus) { fDisplayStatus.store(aStatus); }

TChargeState TBattery_string::RechargeState() const {
  TModelReadGuard g;
  return fRechargeData->State();
}

// -----------------------------------------------------------------------------------------------
// Properties

void TBattery_string::SetControlUnit(TControlUnit* aUnit) {
  TModelWriteGuard g;
  // The string only keeps the pointer and does not delete the unit, which has to outlive its use
  // here.
  fControlUnit = aUnit;
}

void TBattery_string::SetModbusUnitId(int aId) {
  TModelWriteGuard g;
  FModbusUnitId = aId;
}

void TBattery_string::Setgraph_showing(bool aValue) {
  TModelWriteGuard g;
  FGraph_showing = aValue;
}
