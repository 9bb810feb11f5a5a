/*
 * Turns the readings of one cell into alarm directions, notifications to the battery and a state
 * colour. The voltage, ohmic and temperature setters store a value with its time and tick, compare
 * it with the cell's limits and let UpdateState derive the colour from the flags and alarms.
 * Voltage alarms wait for a run of equal results, temperature alarms end with hysteresis, and
 * ohmic alarms follow either the reading or the average. The setters paint nothing: a colour
 * leaves as a posted notice, and the tooltip is only marked stale until Hint is called. Until the
 * limits are read they are 0, so no limit alarm can arise.
 */
#include "core/model/cell_type.h"

#include <cmath>
#include <limits>

#include "core/model/AlarmSettings.h"
#include "core/model/ModelLock.h"
#include "core/base/ControlUnit.h"
#include "core/files/QMDataGrid.h"
#include "core/base/QMUtils.h"
#include "core/base/dmLanguage.h"
#include "platform/Clock.h"
#include "platform/Format.h"
#include "platform/Messages.h"

namespace {

// The channel is built at the first call, so its use does not depend on the order in which static
// objects of different source files are initialised.
const TDebug& CellDebug() {
  static const TDebug channel("cell_type");
  return channel;
}

std::string LangText(std::string_view key) {
  std::string text;
  GetLangText(key, false, text);
  return text;
}

// Voltage and ohmic limits of 0 and -1 are "not set"; temperature limits only of 0.
bool LimitSet(double v) { return TDataRow::AlarmIsSet(v); }

// Voltage and ohmic limits are held in single precision. A reading is compared in the same
// precision, so that a reading equal to the limit it was set to (0.3 against a limit of 0.3) is
// not in alarm.
float AsLimit(double reading) { return static_cast<float>(reading); }

}  // namespace

TCell_panel::TCell_panel(plat::TControlBase* AOwner, uint16_t AIdent, uint16_t aConfigRowIdx)
    : plat::TPanelBase(AOwner), fRowIdx(aConfigRowIdx), Fcell_Panel_id(AIdent) {
  SetVisible(false);
  // A bevelled panel whose caption starts at the top-left corner and may take several lines.
  SetAlignment(plat::taLeftJustify);
  SetVerticalAlignment(plat::taAlignTop);
  SetShowHint(true);
  SetCaption(plat::IntToStr(Fcell_Panel_id));
  // The cast gives null when the owner is not a string, and the cell then works without one. It
  // has to come before SetState, whose notice takes the string and battery numbers from this
  // pointer.
  fBatteryString = dynamic_cast<IModelString*>(AOwner);
  SetState(clCellNew);
}

// ---------------------------------------------------------------------------------------------
// Configuration

void TCell_panel::initialise(const TQMDataGrid& aConfigGrid) {
  const int row = fRowIdx;
  FUnit_type = aConfigGrid.Cells(gridcol::TY, row);
  FUnit_version = aConfigGrid.Cells(gridcol::Ver, row);
  FPc_number = static_cast<uint8_t>(plat::StrToInt(aConfigGrid.Cells(gridcol::PC, row)));
  FPort_number = static_cast<uint8_t>(plat::StrToInt(aConfigGrid.Cells(gridcol::PT, row)));
  FCtrl_number = static_cast<uint8_t>(plat::StrToInt(aConfigGrid.Cells(gridcol::CU, row)));
  FUnit_number = static_cast<uint8_t>(plat::StrToInt(aConfigGrid.Cells(gridcol::DCM, row)));
  FUnit_channel = static_cast<uint8_t>(plat::StrToInt(aConfigGrid.Cells(gridcol::CH, row)));
  FCell_label = aConfigGrid.Cells(gridcol::Celllbl, row);
  const std::string first = aConfigGrid.Cells(gridcol::BlkFr, row);
  // With an empty label, blocks 5 to 8 give the language text followed by "5 - 8". The last block
  // is appended to a configured label as well.
  if (FCell_label.empty()) FCell_label = LangText("IDS_7000") + first;
  FFirst_block = plat::StrToInt(first);
  const std::string last = aConfigGrid.Cells(gridcol::BlkTo, row);
  if (!last.empty()) {
    FLast_block = plat::StrToInt(last);
    FCell_label += " - " + last;
  }
  ReadAlarmsFromGrid(aConfigGrid);
  std::string caption = plat::IntToStr(FFirst_block);
  // A cell with a single block keeps FLast_block at -1 and shows one number; blocks 5 to 8 show 5
  // above 8.
  if (FLast_block > 0) caption += "\r" + plat::IntToStr(FLast_block);
  SetCaption(caption);
  UpdateHint();
}

void TCell_panel::ReadAlarmsFromGrid(const TQMDataGrid& aConfigGrid) {
  // Row 0 is refused too: cell rows run from 1 to RowCount - 1.
  if (fRowIdx < 1 || fRowIdx >= aConfigGrid.RowCount())
    throw EModelAssertion(plat::Format("cell row %d is not a row of the configuration grid", fRowIdx));
  // One copy of the row, taken under the grid's lock, read through a row view.
  TDataRow r;
  r.AssignItems(aConfigGrid.GetRow(fRowIdx));
  // The gate's reader: a cell that holds no limit is refused (EGridLimit), never read as "not set".
  const auto limit = [&](const auto& aCol) { return GridLimit(aCol, fRowIdx, r.Cell(aCol.Col())); };
  SetHV_limit(limit(limitcol::HV));
  SetLV_limit(limit(limitcol::LV));
  SetHZ_limit(limit(limitcol::HZ));
  SetLZ_limit(limit(limitcol::LZ));
  // Temperature limits stay in double precision and are stored without LimitChanged, because only
  // voltage and ohmic limits make the string's summaries stale.
  fHT_Limit = limit(limitcol::HT);
  fLT_Limit = limit(limitcol::LT);
}

void TCell_panel::LimitChanged() {
  if (fBatteryString) fBatteryString->AlarmsChanged();
}

void TCell_panel::SetHV_limit(TLimit<limitkind::Voltage> v) {
  FHV_limit = static_cast<float>(v.Value());
  LimitChanged();
}
void TCell_panel::SetLV_limit(TLimit<limitkind::Voltage> v) {
  FLV_limit = static_cast<float>(v.Value());
  LimitChanged();
}
void TCell_panel::SetHZ_limit(TLimit<limitkind::Ohmic> v) {
  FHZ_limit = static_cast<float>(v.Value());
  LimitChanged();
}
void TCell_panel::SetLZ_limit(TLimit<limitkind::Ohmic> v) {
  FLZ_limit = static_cast<float>(v.Value());
  LimitChanged();
}

void TCell_panel::SetDCMVersion(const std::string& aVersion) {
  if (!aVersion.empty()) FUnit_version = aVersion;
}

// ---------------------------------------------------------------------------------------------
// Readings

void TCell_panel::NotifyBattery(TReadingType aReading, TAlarmDirection aPrev, TAlarmDirection aNew) {
  if (OnAlarmNotifyBattery) OnAlarmNotifyBattery(aReading, aPrev, aNew, this);
}

// A new alarm direction counts only after aVSensitivity consecutive readings agree on it. With a
// low limit of 2.0 and a sensitivity of 3, three readings of 1.9 raise adLow at the third; one
// reading of 2.1 in between starts the run again. The return to adNone needs the same run, and a
// sensitivity of 1 or less accepts each reading at once.
void TCell_panel::SetVoltage(double aVoltage, int aVSensitivity, double aThermalVLimit) {
  const TAlarmDirection p = fV_alarm_type;
  fLastVReadingTime = plat::Now();
  fLastVReadingTick = plat::TTick::Now();
  fVoltage = aVoltage;
  fHas_Voltage_Data = true;

  TAlarmDirection d = adNone;
  // The low limit is tested first and wins if both limits are passed. Both comparisons are strict,
  // so a reading equal to its limit is normal.
  if (LimitSet(FLV_limit) && AsLimit(aVoltage) < FLV_limit) d = adLow;
  else if (LimitSet(FHV_limit) && AsLimit(aVoltage) > FHV_limit) d = adHigh;

  if (d == fV_Delayed_Alarm_Type) {
    // A steady cell adds to this count at every reading, so it stops at the largest value instead
    // of overflowing.
    if (fV_Delayed_Alarm_Count < std::numeric_limits<int32_t>::max()) ++fV_Delayed_Alarm_Count;
  } else {
    fV_Delayed_Alarm_Type = d;
    fV_Delayed_Alarm_Count = 1;
  }
  if (fV_Delayed_Alarm_Count >= aVSensitivity) fV_alarm_type = d;

  // Every reading is reported, changed or not; the controller acts on changes only.
  NotifyBattery(rtVoltage, p, fV_alarm_type);

  // A thermal limit of 0 or less makes the flag false whatever the voltage. This flag has its own
  // counter and does not affect fV_alarm_type.
  UpdateThermalVAlarm(aThermalVLimit > 0 && aVoltage > aThermalVLimit, aVSensitivity);
  UpdateState();
  UpdateHint();
}

// The delayed flag follows aFlag once aCount consecutive calls agree. With a count of 3, the first
// true restarts the counter and makes it 1, and the third sets fDelayedThermalVAlarm; clearing it
// takes three false calls. The counter stops rising at aCount, so it cannot overflow.
void TCell_panel::UpdateThermalVAlarm(bool aFlag, int aCount) {
  if (aFlag != fLastThermalVAlarm) {
    fThermalVAlarmCount = 0;
    fLastThermalVAlarm = aFlag;
  }
  if (fThermalVAlarmCount < aCount) ++fThermalVAlarmCount;
  if (fThermalVAlarmCount >= aCount) fDelayedThermalVAlarm = aFlag;
}

// Shared by the single reading and the daily average, so both follow the same rules: low before
// high, and a value equal to a limit is normal.
TAlarmDirection TCell_panel::ClassifyOhmic(double aValue) const {
  if (LimitSet(FLZ_limit) && AsLimit(aValue) < FLZ_limit) return adLow;
  if (LimitSet(FHZ_limit) && AsLimit(aValue) > FHZ_limit) return adHigh;
  return adNone;
}

void TCell_panel::SetOhmicValue(double aValue, int aZSensitivity) {
  const TAlarmDirection p = fZ_Alarm_Type;
  fOhmicValue = aValue;
  fLastZReadingTime = plat::Now();
  fLastZReadingTick = plat::TTick::Now();
  fHasOhmicData = true;
  UpdateHint();
  // With any other sensitivity the value is only stored, and fZ_Alarm_Type stays as
  // SetOhmicAverage last left it. Unlike the voltage path, this one notifies only when the
  // direction changes.
  if (aZSensitivity == 0) {
    const TAlarmDirection d = ClassifyOhmic(aValue);
    fZ_Alarm_Type = d;
    if (d != p) NotifyBattery(rtOhmic, p, d);
  }
  UpdateState();
}

void TCell_panel::SetOhmicAverage(double aValue) {
  const TAlarmDirection p = fZ_Alarm_Type;
  // Rounded through its display text: 2 decimals, at most 4 significant digits.
  double rounded;
  // The comparison uses the value as displayed: an average of 0.304 becomes 0.30 and does not pass
  // a high limit of 0.3. Text that cannot be parsed back leaves the average unrounded.
  if (!plat::TryStrToFloat(FormatFloatFixed(aValue, 4, 2), rounded)) rounded = aValue;
  fOhmicAverage = rounded;
  const TAlarmDirection d = ClassifyOhmic(fOhmicAverage);
  fZ_Alarm_Type = d;
  // The average goes straight to the battery, not through OnAlarmNotifyBattery. Without a battery
  // the new direction is still stored and shown in the colour.
  IModelBattery* battery = Battery();
  if (battery) {
    // An alarmed average is reported every day; the return to normal once.
    if (d != adNone) battery->HandleCellAlarm(rtOhmic, p, d, this);
    else if (p != adNone) battery->HandleCellAlarm(rtOhmic, p, adNone, this);
  }
  UpdateState();
}

// With a high limit of 40 and a hysteresis of 2, a reading of 41 raises the alarm, 39 keeps it
// because 38 is below 39, and 38 ends it. For a low limit of 5 the alarm raised at 4 still holds
// at 6 and ends at 7. The previous direction decides which limit's hysteresis applies, so a normal
// cell at 39 stays normal.
void TCell_panel::SetTemperature(double aValue) {
  const double old = fTemperature;
  const TAlarmDirection o = fTemperatureAlarm;
  fTemperatureTime = plat::Now();
  fTemperatureTick = plat::TTick::Now();
  fTemperature = aValue;

  TAlarmDirection d = adNone;
  if (fHT_Limit != 0 && aValue > fHT_Limit) d = adHigh;
  // Tested second, so low replaces high if a value passes both limits.
  if (fLT_Limit != 0 && aValue < fLT_Limit) d = adLow;
  if (d == adNone) {
    // An alarm ends only once the value is back inside its limit by the hysteresis.
    if (o == adLow && fLT_Limit != 0 && fLT_Limit + fTempHysteresis > aValue) d = adLow;
    else if (o == adHigh && fHT_Limit != 0 && fHT_Limit - fTempHysteresis < aValue) d = adHigh;
  }
  // This comes after the hysteresis, so that a cell disabled by the user cannot be held in its old
  // alarm.
  if (FUserDisabled) d = adNone;

  if (d != o) {
    fTemperatureAlarm = d;
    CellDebug()("Detected change in temperature alarm on cell: %s", FCell_label);
    NotifyBattery(rtTemperature, o, d);
  }
  if (d != o || aValue != old) {
    UpdateState();
    UpdateHint();
  }
}

// The allowed path is not started, warn, cutoff and back to not started, and warn may also end
// directly. Each check throws before anything is stored, so a refused move leaves the state and
// its times unchanged.
void TCell_panel::SetThermalState(TThermalState aState) {
  switch (aState) {
    case trNotStarted:
      if (fThermalState != trWarn && fThermalState != trCutoff)
        throw EModelAssertion("a cell's thermal state ends only from warn or cutoff");
      fThermalEndTime = plat::Now();
      fThermalState = trNotStarted;
      break;
    case trWarn:
      if (fThermalState != trNotStarted && fThermalState != trDetected)
        throw EModelAssertion("a cell's thermal warn starts only from not started or detected");
      fThermalState = trWarn;
      fThermalStartTime = plat::Now();
      // The end time of an earlier warning must not stand beside the new start time; -1 replaces
      // it until the state returns to trNotStarted. Cutoff keeps the start time that warn set.
      fThermalEndTime = TDateTime(-1);
      break;
    case trCutoff:
      if (fThermalState != trWarn) throw EModelAssertion("a cell's thermal cutoff follows only warn");
      fThermalState = trCutoff;
      break;
    case trDetected: break;
  }
  UpdateState();
}

// ---------------------------------------------------------------------------------------------
// Enable and disable

void TCell_panel::UserEnable(bool aSystemEnable) {
  FUserDisabled = false;
  // The system flag is only ever raised here. With false, a cell that the system has disabled
  // stays disabled although the user's own block is gone.
  if (aSystemEnable) fSystem_Enabled = true;
  UpdateState();
  UpdateHint();
}

void TCell_panel::UserDisable(bool /*aSendEvent*/) {
  // Set before the alarms are reset, because ResetAlarmStatus calls UpdateState: the cell goes
  // straight to the disabled colour instead of passing through the normal one.
  FUserDisabled = true;
  // Every active alarm ends with a notification, whatever the caller asked.
  ResetAlarmStatus(true);
  UpdateState();
  UpdateHint();
}

void TCell_panel::SetIsEnabled(bool aEnabled) {
  fSystem_Enabled = aEnabled;
  UpdateState();
  UpdateHint();
}

void TCell_panel::SetLoopLost(bool aLost) {
  fLoopLost = aLost;
  UpdateState();
}

void TCell_panel::SetReadingHeld(bool aHeld) {
  // A repeated hold must stop here, or fStateBeforeHold would be overwritten with the grey that
  // the first hold produced.
  if (aHeld == fReadingHeld) return;
  fReadingHeld = aHeld;
  // A cell never read before the hold is still not read after it: it keeps the colour of a new cell.
  if (!aHeld && fStateBeforeHold == clCellNew) {
    SetState(clCellNew);
    return;
  }
  // Saved before UpdateState turns the cell grey. On release the value is only compared with
  // clCellNew; for a cell already read, the colour is worked out afresh from its alarms.
  if (aHeld) fStateBeforeHold = fState;
  UpdateState();
}

// Each notification goes out before its field is cleared, so a handler that looks at the cell
// still sees the alarm that is ending. The thermal state is not touched, and an enabled cell in
// warn or cutoff therefore stays red.
void TCell_panel::ResetAlarmStatus(bool aSendAlarmEndEvent) {
  if (OnAlarmNotifyBattery) {
    if (isVAlarmed()) {
      if (aSendAlarmEndEvent) NotifyBattery(rtVoltage, fV_alarm_type, adNone);
      fV_alarm_type = adNone;
    }
    // The last classification is kept and counts as the first of a new run: with a sensitivity of
    // 3 and a voltage that is still low, the second further reading raises the alarm again.
    fV_Delayed_Alarm_Count = 1;
    if (isZAlarmed()) {
      if (aSendAlarmEndEvent) NotifyBattery(rtOhmic, fZ_Alarm_Type, adNone);
      fZ_Alarm_Type = adNone;
    }
    if (isTAlarmed()) {
      if (aSendAlarmEndEvent) NotifyBattery(rtTemperature, fTemperatureAlarm, adNone);
      fTemperatureAlarm = adNone;
    }
  }
  UpdateState();
}

// ---------------------------------------------------------------------------------------------
// State colour and tooltip

TModelRef TCell_panel::ModelRef() const {
  TModelRef ref;
  if (fBatteryString) {
    ref.string = fBatteryString->string_id();
    if (IModelBattery* b = fBatteryString->Battery()) ref.battery = b->battery_id();
  }
  ref.cell = Fcell_Panel_id + 1;
  return ref;
}

// Posts at every call, even for the same colour; UpdateState does the filtering. The colour is
// stored before the notice is posted, so the window finds the new one when it handles it.
void TCell_panel::SetState(plat::TColor aColour) {
  fState = aColour;
  // A notice: the window reads the state when it draws the cell, so changes that come faster than
  // it draws are drawn as one.
  const TModelRef ref = ModelRef();
  plat::PostNoticeToMainWindow(WM_SYSTEM_EVENT, seCellStateChange, ref.Key(), plat::MakePayload(ref));
}

// Not being read takes precedence over an alarm, so a disabled cell with an active alarm is grey.
// White is none of the three results, so the first call on a new cell always changes its colour.
void TCell_panel::UpdateState() {
  plat::TColor c;
  if (!IsEnabled() || fLoopLost || fReadingHeld) c = clCellDisabled;
  else if (isAlarmed()) c = clCellAlarmed;
  else c = clCellNormal;
  if (c != fState) SetState(c);
}

void TCell_panel::Setbeing_pinged(bool v) {
  FBeing_pinged = v;
  if (v) SetState(clCellPinged);
  else UpdateState();
}

void TCell_panel::UpdateHint() { fHintStale.store(true); }

std::string TCell_panel::MakeHint() const {
  std::string hint;
  if (IsEnabled()) {
    std::string q;
    // The latest reading disagrees with the accepted direction, so a change is still being
    // counted; this marks an alarm about to end as well as one about to start.
    if (fV_Delayed_Alarm_Type != fV_alarm_type) q = LangText("lblDelayedAlarm") + " ";
    hint = FCell_label + "\r" +
           plat::Format("%s = %s%s %s [@ %s]", LangText("lblVoltage"), TDCM::FormatVoltage(fVoltage),
                        LangText("lblUnitsV"), q, plat::FormatDateTime("hh:nn", fLastVReadingTime));
    if (CanMeasure(dcmOptOhmic)) {
      hint += "\r" + plat::Format("%s = %s%s [@ %s]", LangText("lblOhmicValue"),
                                  TDCM::FormatOhmic(fOhmicValue), LangText("lblOhmicValueUnits"),
                                  plat::FormatDateTime("hh:nn", fLastZReadingTime));
      if (CanMeasure(dcmOptTemperature) && fTemperatureTime.value != 0)
        hint += "\r" + plat::Format("%s = %s [@ %s]", LangText("lblTemperature"),
                                    TDCM::FormatTemperature(true, true, fTemperature),
                                    plat::FormatDateTime("hh:nn", fTemperatureTime));
    }
  } else {
    hint = FCell_label + "\r" + LangText("IDS_7008");
  }
  return hint;
}

// The model guard is taken before fHintLock, and code that needs both must keep that order to
// avoid a deadlock. The mutex is needed because readers sharing the guard may all find the hint
// stale and write FHint_string. The text is returned by value and copied while both locks are
// held.
std::string TCell_panel::Hint() const {
  TModelReadGuard g;
  std::lock_guard l(fHintLock);
  // Writers mark it stale under the exclusive lock, so none does while this reader holds it.
  if (fHintStale.exchange(false)) FHint_string = MakeHint();
  return FHint_string;
}

void TCell_panel::ApplyDisplay() {
  SetColor(fState);
  SetHint(Hint());
}

// ---------------------------------------------------------------------------------------------
// Queries

bool TCell_panel::isAlarmed() const {
  return isVAlarmed() || isZAlarmed() || fThermalState == trWarn || fThermalState == trCutoff ||
         isTAlarmed();
}

// The unit type is asked first and the DCM's options after it. A type starting with V or Z
// measures voltage, but only the exact type "Z" implies ohmic readings: "Z1" would need the option
// from its DCM. Pass one kind at a time, since the type tests compare for equality and not by
// bits.
bool TCell_panel::CanMeasure(uint8_t aKind) const {
  const char first = FUnit_type.empty() ? '\0' : FUnit_type[0];
  if (aKind == dcmOptVoltage && (first == 'V' || first == 'Z')) return true;
  if (aKind == dcmOptOhmic && FUnit_type == "Z") return true;
  if (fDCM) return fDCM->Options.Contains(aKind);
  return false;
}

// On false aValue is left untouched. True means only that the cell measures the kind: the value
// may still be 0 or -1, which stands for a limit that is not set.
bool TCell_panel::GetAlarmValue(TqmAlarmType aAlarmType, double& aValue) const {
  switch (aAlarmType) {
    case atLowResistance:
    case atHighResistance:
      if (!CanMeasure(dcmOptOhmic)) return false;
      aValue = aAlarmType == atLowResistance ? FLZ_limit : FHZ_limit;
      return true;
    case atLowVoltage:
    case atHighVoltage:
      if (!CanMeasure(dcmOptVoltage)) return false;
      aValue = aAlarmType == atLowVoltage ? FLV_limit : FHV_limit;
      return true;
    default: return false;
  }
}

// Both links are checked before the first field is written, so an event is unchanged when
// ECellPanel is thrown.
void TCell_panel::PopulateAlarmEvent(TAlarmEvent& aAlarmEvent) const {
  if (!fBatteryString)
    throw ECellPanel("TCell_Panel.PopulateAlarmEvent: TCell_Panel.BatteryString must be of type battery");
  IModelBattery* battery = fBatteryString->Battery();
  if (!battery) throw ECellPanel("TCell_Panel.PopulateAlarmEvent: TCell_Panel.Battery must be of type battery");
  aAlarmEvent.BatteryLabel = battery->UserLabel();
  aAlarmEvent.BatteryNo = battery->battery_id();
  aAlarmEvent.StringLabel = fBatteryString->UserLabel();
  aAlarmEvent.StringNo = fBatteryString->string_id();
  aAlarmEvent.CellLabel = FCell_label;
  aAlarmEvent.ProbeNumber = Fcell_Panel_id + 1;
  aAlarmEvent.BlkFr = FFirst_block;
  // A cell with a single block reports it as both ends: block 5 alone gives 5 to 5.
  aAlarmEvent.BlkTo = FLast_block == -1 ? FFirst_block : FLast_block;
  // The clock is read once, so that the seconds and the moment stored in the event describe the
  // same instant.
  const plat::TMoment now = plat::TMoment::Now();
  aAlarmEvent.SetTime(SecondsSinceStart(now.Local()), now);
}

// Unlike PopulateAlarmEvent, this accepts a cell without string or battery and reports it through
// HasBattery, leaving the label and number fields of the absent part at their defaults.
TAlarmCellSource TCell_panel::AlarmSource() const {
  TAlarmCellSource s;
  if (fBatteryString) {
    IModelBattery* battery = fBatteryString->Battery();
    s.String.HasBattery = battery != nullptr;
    if (battery) {
      s.String.BatteryLabel = battery->UserLabel();
      s.String.BatteryNo = battery->battery_id();
    }
    s.String.StringLabel = fBatteryString->UserLabel();
    s.String.StringNo = fBatteryString->string_id();
  } else {
    s.String.HasBattery = false;
  }
  s.CellLabel = FCell_label;
  // Passed on without the 1 that ModelRef and ProbeNumber add: the cell with id 0 has position 0
  // here and number 1 there.
  s.Position = Fcell_Panel_id;
  s.LowVoltage = FLV_limit, s.HighVoltage = FHV_limit, s.Voltage = fVoltage;
  s.LowOhmic = FLZ_limit, s.HighOhmic = FHZ_limit, s.Ohmic = fOhmicValue;
  s.LowTemperature = fLT_Limit, s.HighTemperature = fHT_Limit, s.Temperature = fTemperature;
  return s;
}
