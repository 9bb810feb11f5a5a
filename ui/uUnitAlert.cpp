/*
 * Shows one disabled control unit as a critical alert without a click handler; two such alerts are
 * equal when their unit numbers match.
 */
#include "ui/uUnitAlert.h"

#include "core/base/ModelTexts.h"
#include "core/base/dmLanguage.h"

TUnitDisabledAlert::TUnitDisabledAlert(int aCUNo) : TAlert(alExtended, nullptr), fCUNo(aCUNo) { fLevel = alCritical; }

std::string TUnitDisabledAlert::GetText(bool) const {
  // The wording needs its %d, which Format fills with the unit number.
  std::string text = "Control unit %d not answering: its strings are not monitored";
  GetLangText("alertUnitDisabled", false, text);
  return modeltext::Format(text, fCUNo);
}

bool TUnitDisabledAlert::Equals(const TAlert& aOther) const {
  const auto* other = dynamic_cast<const TUnitDisabledAlert*>(&aOther);
  return other && other->fCUNo == fCUNo;
}
