// What the rest of the system reads of a string and a battery: the objects that the REST API and
// the central-server events send (built on HTTP pool threads, on the publishing thread and on the
// scan thread when a change is reported), and the caption, tab width and tooltips that the main
// window shows.
//
// Each REST object is built under one model read guard from its first member to its last, so that
// a summary never mixes two scan passes: a string that lists a voltage-alarmed cell also reports
// its voltage alarm. The flags that a summary recomputes (the string's voltage flag and overall
// alarm) are atomics, which readers may store. The battery's tooltip runs the delayed temperature
// test, which stores flags and writes log lines, so it takes the write guard.

#include <memory>
#include <string>
#include <vector>

#include "core/base/Alarmable.h"
#include "core/base/ControlUnit.h"
#include "core/base/ModelTexts.h"
#include "core/base/QMUtils.h"
#include "core/base/dmLanguage.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/TProbe_type.h"
#include "core/model/cell_type.h"
#include "core/model/uChargeData.h"
#include "platform/Format.h"

namespace {

// The API words of an alarm direction.
std::string DirectionWord(TAlarmDirection d) {
  switch (d) {
    case adLow: return "low";
    case adHigh: return "high";
    default: return {};
  }
}

std::string Text(std::string_view aKey) { return modeltext::Text(aKey, false); }

// Blanks and control characters off both ends.
std::string TrimText(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string AlarmDescription(int aKind, TAlarmDirection aDirection) {
  const TdmLang* lang = TdmLang::Instance();
  return lang ? lang->GetAlarmDescription(aKind, aDirection) : std::string();
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// String

std::unique_ptr<TSimpleString> TBattery_string::GetSimpleData() const {
  TModelReadGuard g;
  auto r = std::make_unique<TSimpleString>();
  r->id = fStringNo - 1;
  r->batteryId = fBatteryNo - 1;
  // The voltage flag first, so that the overall alarm below is built from the same picture.
  r->voltageAlarm = VAlarmed();
  // A string the system disabled after a lost loop is alarmed to its readers.
  r->alarmed = isAlarmed() || (disabled() && !UserDisabled());
  r->status = TEnumSerializer::AlarmState(fStatus);
  r->name = FString_user_name;
  r->current = FCurrent;
  r->voltage = FString_voltage;
  r->power = FCurrent * FString_voltage;
  r->discharge = fDischargeData->SimpleData();
  r->recharge = fRechargeData->SimpleData();
  r->stats = fStats;
  r->currentAlarm = fCurrentAlarm != adNone;
  r->tempAlarm = fDelayedTemperatureAlarm.load();
  r->ohmicAlarm = fResistanceAlarm.load();
  r->stringVoltageAlarm = fStringVoltageAlarmSetting.Alarmed();
  r->rippleVoltage = fRipple.Value();
  r->rippleVoltageAlarm = fRipple.Alarm != adNone;
  r->features.rippleVoltage = CanMeasure(dcmOptRipple);
  r->features.cellTemperature = CanMeasure(dcmOptTemperature);
  r->temperatures.reserve(TProbe_list.size());
  for (const auto& p : TProbe_list) {
    TSimpleProbe probe;
    probe.value = p->reading();
    probe.highLimit = p->HighLimit();
    probe.lowLimit = p->LowLimit();
    probe.alarmed = DirectionWord(p->Alarm());
    probe.name = p->GetUserLabel();
    r->temperatures.push_back(std::move(probe));
  }
  return r;
}

std::vector<TSimpleCell> TBattery_string::GetSimpleCells(int aStart, int aLimit) const {
  TModelReadGuard g;
  std::vector<TSimpleCell> cells;
  const int64_t count = static_cast<int64_t>(fCells.size());
  // The start comes from a request: one before the first cell gives nothing, as one past the last.
  if (aStart < 0 || aStart >= count) return cells;
  int64_t last = count - 1;
  if (aLimit > 0) {
    const int64_t end = static_cast<int64_t>(aStart) + aLimit - 1;
    if (end < count) last = end;
  }
  cells.reserve(static_cast<size_t>(last - aStart + 1));
  for (int64_t i = aStart; i <= last; ++i) {
    const TCell_panel& c = *fCells[static_cast<size_t>(i)];
    TSimpleCell s;
    s.cellId = static_cast<int32_t>(i);
    s.name = c.cell_label();
    s.blkFr = c.BlockFrom();
    s.blkTo = c.BlockTo() == -1 ? c.BlockFrom() : c.BlockTo();
    s.disabled = !c.IsEnabled();
    s.voltage = c.Voltage();
    s.ohmic = c.OhmicValue();
    s.temperature = c.Temperature();
    s.vAlarm = DirectionWord(c.v_alarm_type());
    s.tAlarm = DirectionWord(c.TempAlarm());
    s.zAlarm = DirectionWord(c.Z_alarm_type());
    s.vHighLimit = c.HV_limit();
    s.vLowLimit = c.LV_limit();
    s.zHighLimit = c.HZ_limit();
    s.zLowLimit = c.LZ_limit();
    s.tHighLimit = c.HT_Limit();
    s.tLowLimit = c.LT_Limit();
    cells.push_back(std::move(s));
  }
  return cells;
}

void TBattery_string::GetAlarmedCells(std::vector<TAlarmedCell>& aList) const {
  TModelReadGuard g;
  const std::string name = GetStringName(false);
  for (const auto& cell : fCells) {
    const TCell_panel& c = *cell;
    if (c.isVAlarmed())
      aList.emplace_back(name, "V", 3, c.LV_limit(), c.HV_limit(), c.Voltage(),
                         AlarmDescription(2, c.v_alarm_type()), c.cell_label());
    // An ohmic alarm is listed whether or not the cell is also in voltage alarm: the list is the
    // battery's alarmed cells, and a cell alarmed on its ohmic value alone is one of them.
    if (c.isZAlarmed())
      aList.emplace_back(name, "mOhms", 3, c.LZ_limit(), c.HZ_limit(), c.OhmicValue(),
                         AlarmDescription(3, c.Z_alarm_type()), c.cell_label());
  }
}

std::string TBattery_string::Caption() const {
  TModelReadGuard g;
  const std::string name = GetStringName(false);
  if (!fHasVoltageData) return name;
  return plat::Format("%s: %s %s", name, TDCM::FormatStringVoltage(FString_voltage), Text("lblUnitsV"));
}

int TBattery_string::GetTabWidth() const {
  const plat::TPageControlBase* pc = PageControl();
  if (!pc) throw EBatteryString("Can only call GetTabWidth when parent is TPageControl");
  plat::TFont font = pc->Font();
  font.Bold = true;
  return plat::TextWidth(Caption(), font) + 15;
}

std::string TBattery_string::Hint() const {
  TModelReadGuard g;
  std::vector<std::string> lines;
  lines.push_back(FBattery ? FBattery->GetBatteryName(false) : std::string("No parent battery"));
  lines.push_back(GetStringName(false));
  if (disabled()) {
    lines.push_back(Text("IDS_5013"));
  } else {
    if (!Cclamp_list.empty()) lines.push_back(modeltext::FormatKey("IDS_5016", false, DisplayCurrent()));
    for (const auto& p : TProbe_list)
      lines.push_back(plat::Format("%s%.2f°%s", modeltext::FormatKey("IDS_5014", false, p->GetUserLabel()),
                                   ToDisplayTemperature(p->reading()), std::string(1, TemperatureUnitChar(true))));

    const TAlarmSetting& sv = fStringVoltageAlarmSetting;
    std::string voltage =
        sv.State == adLow || sv.State == adHigh
            ? plat::Format("%s=%s (%s)", Text("hintStringVoltage"), Text("hintBad"),
                           Text(sv.State == adLow ? "hintLow" : "hintHigh"))
            : plat::Format("%s=%s", Text("hintStringVoltage"), Text("IDS_9005"));
    if (sv.DelayedAlarmState != sv.State) voltage = plat::Format("%s (%s)", voltage, Text("hintDelayedAlarm"));
    lines.push_back(std::move(voltage));

    if (CanMeasure(dcmOptRipple) && fRipple.Enabled())
      lines.push_back(plat::Format("%s=%s %s", Text("hintStringRipple"),
                                   TDCM::FormatRippleForDisplay(true, fRipple.Value()),
                                   fRipple.InAlarm() ? plat::Format("(%s)", Text("hintBad")) : std::string()));

    std::string thermal = GetThermalHintText();
    if (!thermal.empty()) lines.push_back(std::move(thermal));
  }
  std::string hint;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) hint += "\r\n";
    hint += lines[i];
  }
  return TrimText(hint);
}

void TBattery_string::SetOnClick(TNotify aHandler) { fOnClick = std::move(aHandler); }

void TBattery_string::Click() {
  if (fOnClick) fOnClick(this);
}

// -----------------------------------------------------------------------------------------------
// Battery

std::unique_ptr<TSimpleBattery> TBattery::GetSimpleData(bool aExtended) const {
  TModelReadGuard g;
  auto r = std::make_unique<TSimpleBattery>();
  r->id = FBattery_id - 1;
  r->alarmed = fAlarmed || FCommError;
  r->status = TEnumSerializer::AlarmState(FStatus);
  r->name = GetBatteryName(false);
  r->current = fBatteryStringTotalCurrent;
  r->voltage = Fbattery_voltage;
  r->power = r->current * r->voltage;
  r->currentAlarm = fIAlarmQualified;
  r->tempAlarm = fTAlarmQualified;
  r->voltageAlarm = fV_Alarmed;
  r->ohmicAlarm = fZ_Alarmed;
  r->stringVoltageAlarm = StringVoltageAlarmed();
  r->discharge = fDischargeData->SimpleData();
  r->recharge = fRechargeData->SimpleData();
  r->stats = fStats;
  if (aExtended) {
    r->strings.reserve(fStrings.size());
    for (const auto& s : fStrings) r->strings.push_back(std::move(*s->GetSimpleData()));
    for (const auto& s : fStrings) s->GetAlarmedCells(r->alarmedCells);
  }
  return r;
}

std::string TBattery::Hint() const {
  TModelWriteGuard g;
  bool ripple = false;
  for (const auto& s : fStrings)
    if (s->Ripple().InAlarm()) ripple = true;
  std::string hint = GetBatteryName(false);
  hint += '\r';
  if (ripple) hint += plat::Format("%s (%s)", Text("IDS_6019"), LowerAscii(Text("lblRippleVoltage")));
  else hint += Text(fV_Alarmed ? "IDS_6019" : "IDS_6018");
  hint += '\r';
  hint += Text(fZ_Alarmed ? "IDS_6021" : "IDS_6020");
  hint += '\r';
  hint += Text(fIAlarmDetected ? "IDS_6023" : "IDS_6022");
  hint += '\r';
  // Reading the tooltip runs the delayed temperature test with its flags and log lines.
  const bool temperature = const_cast<TBattery*>(this)->TemperatureAlarmed();
  hint += Text(temperature ? "IDS_6025" : "IDS_6024");
  return hint;
}
