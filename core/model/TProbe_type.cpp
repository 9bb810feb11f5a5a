/*
 * Sets up temperature probes and current clamps from rows of the configuration grid and turns raw
 * values into readings. For a temperature probe, SetReading drives the whole path: the averaging
 * step, the comparison with the limits, the qualifying delay and the event for the handler. The
 * alarm type, its start time and the last sent state carry over between readings, so each call
 * depends on the ones before it.
 */
#include "core/model/TProbe_type.h"

#include <cmath>
#include <exception>

#include "core/base/AlarmEvent.h"
#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "core/files/QMDataGrid.h"
#include "core/base/QMUtils.h"
#include "platform/Clock.h"
#include "platform/Debug.h"
#include "platform/Format.h"

// ---------------------------------------------------------------------------------------------
// TProbe

std::string TProbe::GetUserLabel() const {
  // The fallback counts from 1: index 0 is shown as "1".
  return FLabel.empty() ? plat::IntToStr(fIndex + 1) : FLabel;
}

std::string TProbe::reading_str() const { return plat::Format("%.1f", FReading); }

// Keeps the row in FConfig_loc, from which LoadAlarms later takes the limits. A channel out of
// range throws after the port, controller and unit are already stored.
void TProbe::ReadAddress(const TQMDataGrid& aGrid, int aRow) {
  FConfig_loc = static_cast<uint16_t>(aRow);
  FPort_number = static_cast<uint8_t>(plat::StrToInt(aGrid.Cells(gridcol::PT, aRow)));
  FCtrl_number = static_cast<uint8_t>(plat::StrToInt(aGrid.Cells(gridcol::CU, aRow)));
  FUnit_number = static_cast<uint8_t>(plat::StrToInt(aGrid.Cells(gridcol::DCM, aRow)));
  const int channel = plat::StrToInt(aGrid.Cells(gridcol::CH, aRow));
  // The scan controller picks the value (channel - 1) or (channel - 5) of a four-value block.
  if (channel < 1 || channel > 8)
    throw EModelAssertion(plat::Format("probe channel %d in row %d is outside 1 to 8", channel, aRow));
  FUnit_channel = static_cast<uint8_t>(channel);
  FCU_version = aGrid.Cells(gridcol::Ver, aRow);
  FLabel = aGrid.Cells(gridcol::Celllbl, aRow);
  // Channel 6, for example, gives command 2 and value 1 (6 - 5) of its block.
  FCtrl_command = FUnit_channel <= 4 ? 1 : 2;
}

// ---------------------------------------------------------------------------------------------
// TCurrent_clamp

TCurrent_clamp::TCurrent_clamp(int32_t aIndex, const TQMDataGrid& aGrid, int aRow) : TProbe(aIndex) {
  ReadConfig(aGrid, aRow);
}

void TCurrent_clamp::ReadConfig(const TQMDataGrid& aGrid, int aRow) {
  ReadAddress(aGrid, aRow);
  const std::string fullScale = aGrid.Cells(gridcol::SP1, aRow);
  // An empty cell leaves the full scale as it was.
  if (!fullScale.empty()) FFullScaleCurrent = plat::StrToInt(fullScale);
  fMeasurementPort = plat::StrToInt(aGrid.Cells(gridcol::CT, aRow));
  FReading = 0;
}

// Takes thousandths of the full scale: with a full scale of 500, an input of 200 gives 100. A
// result beyond 110 % of full scale is dropped and the previous reading stays.
void TCurrent_clamp::SetCurrent(double aValue) {
  const float a = static_cast<float>(aValue * FFullScaleCurrent / 1000.0);
  if (std::fabs(a) <= 1.1 * FFullScaleCurrent) FReading = a;
}

// ---------------------------------------------------------------------------------------------
// Ttemp_probe

Ttemp_probe::Ttemp_probe(IModelString* aParent, TQMConfig& aConfig, const TQMDataGrid& aGrid, int aRow,
                         int32_t aIndex)
    : TProbe(aIndex),
      fAlarmQualifyingTime(std::fabs(aConfig.Discharge().MinPeriod())),
      fAlarmStart(plat::TTick::Now()),
      fConfig(aConfig),
      FHysteresis(aConfig.Temperature().Hysteresis()) {
  // SendAlarmEvent uses fParent without a test of its own.
  if (!aParent) throw EModelAssertion("a temperature probe must belong to a string");
  fParent = aParent;
  // Averaging begins with the filling step, which later replaces itself with the steady one. The
  // lambda holds this, so the probe must stay at its address.
  FAddAReading = [this](float v) { return AddFirstReading(v); };
  ReadConfig(aGrid, aRow);
  // Has to follow ReadConfig, which sets the reading to 0.
  if (!aConfig.Temperature().DisplayInC()) FReading = -17.77777f;  // 0 °F
}

// ReadAddress goes first, because LoadAlarms needs the row it stores. The averaging queue and the
// alarm state are not reset here.
void Ttemp_probe::ReadConfig(const TQMDataGrid& aGrid, int aRow) {
  ReadAddress(aGrid, aRow);
  fMeasurementPort = plat::StrToInt(aGrid.Cells(gridcol::TP, aRow));
  LoadAlarms(aGrid);
  FReading = 0;
}

// Leaves the check against the other limit to ValidateLimits, which wants both limits stored
// first.
void Ttemp_probe::SetLowLimit(TLimit<limitkind::Temperature> aLimit) {
  FLowlimit = static_cast<float>(aLimit.Value());
  FLowLimitSet = TDataRow::AlarmIsSet(FLowlimit);
}

void Ttemp_probe::SetHighLimit(TLimit<limitkind::Temperature> aLimit) {
  FHighlimit = static_cast<float>(aLimit.Value());
  FHighLimitSet = TDataRow::AlarmIsSet(FHighlimit);
}

bool Ttemp_probe::LoadAlarms(const TQMDataGrid& aGrid) {
  // The gate's reader: a cell that holds no limit raises EGridLimit before anything changes.
  const auto low = GridLimit(limitcol::LT, FConfig_loc, aGrid.Cells(gridcol::LT, FConfig_loc));
  const auto high = GridLimit(limitcol::HT, FConfig_loc, aGrid.Cells(gridcol::HT, FConfig_loc));
  SetLowLimit(low);
  SetHighLimit(high);
  return ValidateLimits();
}

// Returns false when it swapped the limits or replaced the hysteresis to fit them. Taking over the
// configured hysteresis does not count as a correction.
bool Ttemp_probe::ValidateLimits() {
  const float configured = fConfig.Temperature().Hysteresis();
  // Starts again from the configured value, so that a hysteresis shrunk for earlier limits does
  // not outlive them.
  if (std::fabs(FHysteresis - configured) > 0.1f) FHysteresis = configured;
  if (!FLowLimitSet || !FHighLimitSet) return true;
  // Equal limits leave no room for a hysteresis: with any above 0, no reading could end an alarm.
  if (FLowlimit == FHighlimit) {
    if (FHysteresis == 0) return true;
    FHysteresis = 0;
    return false;
  }
  bool result = true;
  if (FHighlimit < FLowlimit) {
    // Both limits are set at this point, so the two flags need no swap.
    std::swap(FHighlimit, FLowlimit);
    result = false;
  }
  if (FLowlimit + FHysteresis >= FHighlimit - FHysteresis) {
    // Keeps a band in which an alarm can end. Limits 10 and 14 with hysteresis 2 would leave the
    // single point 12; a tenth of the span, 0.4, leaves 10.4 to 13.6.
    FHysteresis = (FHighlimit - FLowlimit) / 10;
    return false;
  }
  return result;
}

// The alarm must have lasted strictly longer than the qualifying time, compared in days. The clock
// is read at the call, so the answer can change without a new reading.
TAlarmDirection Ttemp_probe::GetDelayedAlarm() const {
  if (fAlarmType != adNone && plat::TTick::Now().DaysSince(fAlarmStart) > fAlarmQualifyingTime) return fAlarmType;
  return adNone;
}

float Ttemp_probe::AddFirstReading(float v) {
  const int n = TemperaturesToAverage.load();
  // No averaging: the value passes through and nothing is queued.
  if (n <= 1) return v;
  FAverageList.push_back({v});
  FTotalValue += v;
  ++FTotalCount;
  // The readings that fill the queue are returned as they came. With n = 3 the fourth is the first
  // averaged one, over readings two to four.
  if (static_cast<int64_t>(FAverageList.size()) >= n)
    FAddAReading = [this](float x) { return AddAveragedReading(x); };
  return v;
}

float Ttemp_probe::AddAveragedReading(float v) {
  // The queue keeps the length it had when the steady step began; it is never empty here.
  if (FAverageList.empty() || FTotalCount <= 0) return v;
  TSingleValue entry = FAverageList.front();
  FAverageList.pop_front();
  // Swaps the oldest value for the newest in the running total, so FTotalCount stays right. With
  // 20, 21, 22 queued, a 26 makes 63 into 69 and returns 23.
  FTotalValue -= entry.FValue;
  entry.FValue = v;
  FTotalValue += v;
  FAverageList.push_back(entry);
  return static_cast<float>(FTotalValue / FTotalCount);
}

void Ttemp_probe::SetReading(double aValue) {
  try {
    FReading = FAddAReading(static_cast<float>(aValue));
  } catch (...) {
    plat::OutputDebugString("StrToFloat error in Ttemp_probe.update");
    throw;
  }
  const plat::TTick now = plat::TTick::Now();
  if (fAlarmType == adNone) {
    // Both comparisons are strict: a reading equal to its limit raises no alarm.
    if (FLowLimitSet && FLowlimit > FReading) fAlarmType = adLow;
    else if (FHighLimitSet && FReading > FHighlimit) fAlarmType = adHigh;
    // Marks the last reading without alarm, and stays at the first alarmed one.
    fAlarmStart = now;
  } else if ((!FLowLimitSet || FReading >= FLowlimit + FHysteresis) &&
             (!FHighLimitSet || FReading <= FHighlimit - FHysteresis)) {
    // Ends only when the reading clears each set limit by the hysteresis: with a high limit of 40
    // and hysteresis 2, an alarm raised at 41 stays at 39 and ends at 38.
    fAlarmType = adNone;
  }
  // An alarm that ends within the qualifying time never leaves adNone here, so neither a start nor
  // an end is sent for it.
  const TAlarmDirection d = GetDelayedAlarm();
  if (d != fLastSentState && SendAlarmEvent(fLastSentState, d)) fLastSentState = d;
}

namespace {

const char* ProbeAlarmType(TAlarmDirection d) {
  switch (d) {
    case adLow: return "LT";
    case adHigh: return "HT";
    default: return "";
  }
}

}  // namespace

// True means the change counts as announced, which includes having no handler or one that throws;
// SetReading then moves fLastSentState on. False keeps the old state.
bool Ttemp_probe::SendAlarmEvent(TAlarmDirection aPrevious, TAlarmDirection aNew) {
  std::unique_ptr<TAlarmEvent> event;
  try {
    IModelBattery* battery = fParent->Battery();
    if (!battery) throw EModelAssertion("the probe's string has no battery");
    if (aNew != adNone) {
      auto start = std::make_unique<TAlarmStartEvent>();
      start->AlarmType = ProbeAlarmType(aNew);
      // The event carries the string's limits, not the probe's own pair.
      start->HighLimit = fParent->HT_limit();
      start->LowLimit = fParent->LT_limit();
      start->Value = FReading;
      event = std::move(start);
    } else {
      event = std::make_unique<TAlarmEndEvent>();
      // Named after the direction that ended, since aNew is adNone and would give an empty type.
      event->AlarmType = ProbeAlarmType(aPrevious);
    }
    event->BatteryLabel = battery->UserLabel();
    event->BatteryNo = battery->battery_id();
    event->StringLabel = fParent->UserLabel();
    event->StringNo = fParent->string_id();
    event->CellLabel = GetUserLabel();
    event->ProbeNumber = fIndex + 1;
    // One moment serves both time values, so they cannot disagree.
    const plat::TMoment now = plat::TMoment::Now();
    event->SetTime(SecondsSinceStart(now.Local()), now);
  } catch (const std::exception& e) {
    // Not announced: tried again with the next reading.
    LogErrorFmt("Temperature probe %s: alarm event not built: %s", GetUserLabel(), e.what());
    return false;
  }
  if (!OnAlarmNotify) return true;
  try {
    OnAlarmNotify(std::move(event));
  } catch (const std::exception& e) {
    // The handler owns the event from the call on and may already have stored it: announcing the
    // same change again would store a second start (or end) of one alarm.
    LogErrorFmt("Temperature probe %s: alarm event handler failed: %s", GetUserLabel(), e.what());
  } catch (...) {
    LogErrorFmt("Temperature probe %s: alarm event handler failed", GetUserLabel());
  }
  return true;
}

std::string Ttemp_probe::Format(double v) { return plat::Format("%.1f", v); }

// Expects a value in the unit readings are held in; one already converted for display would be
// converted twice.
std::string Ttemp_probe::FormatLocalized(double v) { return plat::Format("%.1f", ToDisplayTemperature(v)); }

std::string Ttemp_probe::FormatLocalizedWithUnits(double v) {
  return FormatLocalized(v) + TemperatureUnitChar(true);
}
