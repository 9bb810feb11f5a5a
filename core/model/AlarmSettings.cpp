#include "core/model/AlarmSettings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/base/QMUtils.h"
#include "platform/Format.h"

std::string FormatFloatFixed(double aValue, int aPrecision, int aDigits) {
  if (!std::isfinite(aValue) || aValue == 0) return plat::FloatToStrFixed(aValue, aDigits);
  aPrecision = std::clamp(aPrecision, 1, 18);
  aDigits = std::clamp(aDigits, 0, 18);
  // Digits before the decimal point once the value is taken to `precision` significant digits.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*e", aPrecision - 1, std::fabs(aValue));
  const char* e = std::strchr(buf, 'e');
  const int intDigits = (e ? std::atoi(e + 1) : 0) + 1;
  if (intDigits > aPrecision) return plat::Format(plat::Format("%%.%de", aPrecision), aValue);
  // Rounded once, at whichever comes first: the last significant digit or the last decimal.
  const int rounding = std::min(aDigits, aPrecision - intDigits);
  std::string text = plat::FloatToStrFixed(aValue, rounding);
  if (rounding < aDigits) {
    if (rounding == 0) text += '.';
    text.append(static_cast<size_t>(aDigits - rounding), '0');
  }
  return text;
}

// ---------------------------------------------------------------------------------------------

namespace {

int KindDecimals(uint8_t kind) {
  switch (kind) {
    case 1: return 0;
    case 4: return 2;
    default: return 3;
  }
}

}  // namespace

TQMAlarmLevel::TQMAlarmLevel(int aAlarmType) {
  if (aAlarmType < 1 || aAlarmType > 4)
    throw EAlarmSettings(plat::Format("Invalid scan type passed to TQMAlarmLevel.Create(%d)", aAlarmType));
  fAlarmType = static_cast<uint8_t>(aAlarmType);
}

std::string TQMAlarmLevel::HighString() const {
  return FormatFloatFixed(fHighAlarm, 9, KindDecimals(fAlarmType));
}

std::string TQMAlarmLevel::LowString() const {
  return FormatFloatFixed(fLowAlarm, 9, KindDecimals(fAlarmType));
}

std::string TQMAlarmLevel::WithUnits(double v) const {
  const std::string text = FormatFloatFixed(v, 9, KindDecimals(fAlarmType));
  switch (fAlarmType) {
    case 1: return plat::Format("%s%s", text, "A");
    case 3: return plat::Format("%s%s", text, "mOhms");
    case 4: return plat::Format("%s\u00B0%s", text, TemperatureUnitChar(true));
    default: return plat::Format("%s%s", text, "V");
  }
}

std::string TQMAlarmLevel::HighStringWithUnits() const { return WithUnits(fHighAlarm); }
std::string TQMAlarmLevel::LowStringWithUnits() const { return WithUnits(fLowAlarm); }

// ---------------------------------------------------------------------------------------------

TQMAlarmSettings::TQMAlarmSettings()
    : fPropertyMappings{{{"voltage", &fVoltageAlarm},
                         {"current", &fCurrentAlarm},
                         {"ohmic", &fOhmicAlarm},
                         {"temperature", &fTemperatureAlarm},
                         {"stringVoltage", &fStringVoltageAlarm},
                         {"recharge", &fCharge},
                         {"rippleVoltage", &fRippleVoltage}}} {}

void TQMAlarmSettings::SetElement(std::string_view aName) {
  auto element = ElementByName(aName);
  if (!element) throw EAlarmSettings("Invalid element name: " + std::string(aName));
  fElement = *element;
}

TQMAlarmLevel* TQMAlarmSettings::LevelByName(std::string_view aName) {
  for (const auto& m : fPropertyMappings)
    if (m.name == aName) return m.level;
  return nullptr;
}

namespace {

double LimitValue(std::string_view kind, std::string_view text) {
  if (text.empty() || text == "null") return 0;
  double v;
  // A limit must be a real number: "NAN" or an overflowing exponent is as wrong as "abc".
  if (!plat::TryStrToFloat(text, v) || !std::isfinite(v))
    throw EAlarmSettings(plat::Format("Error setting alarm: %s value not understood: %s", kind, text));
  return v;
}

}  // namespace

void TQMAlarmSettings::SetProperty(std::string_view aName, std::string_view aHigh, std::string_view aLow) {
  TQMAlarmLevel* level = LevelByName(aName);
  if (!level) throw EAlarmSettings("Tried to set unrecognized alarm type: " + std::string(aName));
  level->SetHigh(LimitValue(aName, aHigh));
  level->SetLow(LimitValue(aName, aLow));
  level->SetHasData(true);
}
