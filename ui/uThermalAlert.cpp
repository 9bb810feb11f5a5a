/*
 * Turns a string's thermal state, or a tripped relay on a control unit, into an alert's level,
 * text and action. The string alert stores only numbers: its getters take the read guard, find the
 * string afresh and have an answer ready when it is gone. The relay alert reads no model, and its
 * level is fixed when it is made.
 */
#include "ui/uThermalAlert.h"

#include "core/base/ModelTexts.h"
#include "core/base/dmLanguage.h"
#include "core/model/Battery_string.h"
#include "core/model/ModelLock.h"
#include "core/model/uQMSystem.h"

namespace {
// The English text goes in as the starting value, so it stands unless GetLangText replaces it.
std::string LangText(const char* aKey, const char* aEnglish) {
  std::string text = aEnglish;
  GetLangText(aKey, false, text);
  return text;
}
}  // namespace

TThermalAlert::TThermalAlert(const TQMSystem& aSystem, const TBattery_string& aString, TAlertNotify aOnClick)
    : TThermalAlert(aSystem, aString.BatteryNo(), aString.string_id(), std::move(aOnClick)) {}

TThermalAlert::TThermalAlert(const TQMSystem& aSystem, int aBatteryNo, int aStringNo, TAlertNotify aOnClick)
    : TAlert(alExtended, std::move(aOnClick)), fSystem(aSystem), fBatteryNo(aBatteryNo), fStringNo(aStringNo) {}

// The alert counts from 1 and the lookup from 0: battery 2, string 3 is asked for as 1, 2. The
// numbers are then compared, so that a different string found at that place is not taken for this
// one.
TBattery_string* TThermalAlert::GetString() const {
  TBattery_string* s = fSystem.GetStringByID(fBatteryNo - 1, fStringNo - 1);
  return s && s->BatteryNo() == fBatteryNo && s->string_id() == fStringNo ? s : nullptr;
}

TAlertLevel TThermalAlert::GetLevel() const {
  // Taken before the lookup, as the pointer is good only while the guard is held.
  TModelReadGuard guard;
  const TBattery_string* s = GetString();
  if (!s) return alWarn;
  switch (s->ThermalState()) {
    case trWarn: return alWarn;
    case trCutoff: return alCritical;
    default: return alInfo;
  }
}

std::string TThermalAlert::GetActionText() const {
  TModelReadGuard guard;
  const TBattery_string* s = GetString();
  if (!s) return LangText("alertActionDismiss", "Dismiss");
  switch (s->ThermalState()) {
    case trNotStarted:
      return s->Disconnected() ? LangText("alertActionReconnect", "Re-arm") : LangText("alertActionDismiss", "Dismiss");
    case trWarn: return LangText("alertActionDelay", "Delay");
    default: return {};
  }
}

bool TThermalAlert::GetRequiresUpdates() const {
  TModelReadGuard guard;
  const TBattery_string* s = GetString();
  if (!s) return false;
  const TThermalState state = s->ThermalState();
  return state == trDetected || state == trWarn;
}

std::string TThermalAlert::GetText(bool aScanning) const {
  TModelReadGuard guard;
  const TBattery_string* s = GetString();
  if (!s) return LangText("alertBaseThermal", "Thermal alert");
  return s->GetThermalStateText(aScanning);
}

// The cast gives null for another kind of alert, which then compares as different.
bool TThermalAlert::Equals(const TAlert& aOther) const {
  const auto* other = dynamic_cast<const TThermalAlert*>(&aOther);
  return other && other->fBatteryNo == fBatteryNo && other->fStringNo == fStringNo;
}

TThermalHardwareAlert::TThermalHardwareAlert(int aCUNo, TAlertNotify aOnClick)
    : TAlert(alExtended, std::move(aOnClick)), fCUNo(aCUNo) {
  fLevel = alWarn;
}

std::string TThermalHardwareAlert::GetText(bool) const {
  return modeltext::Format(LangText("alertTRCWarnRelay", "Thermal warning relay tripped on: CU %d"), fCUNo);
}

std::string TThermalHardwareAlert::GetActionText() const { return LangText("alertActionResetWarn", "Clear relay"); }

bool TThermalHardwareAlert::Equals(const TAlert& aOther) const {
  const auto* other = dynamic_cast<const TThermalHardwareAlert*>(&aOther);
  return other && other->fCUNo == fCUNo;
}
