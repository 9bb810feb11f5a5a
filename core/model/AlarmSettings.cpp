#include "core/model/AlarmSettings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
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

double TLimitRange::Step() const { return std::pow(10.0, -Decimals); }

double TLimitRange::Lowest() const { return std::max(Min, Step()); }

double TLimitRange::Stored(double aValue) const {
  if (!std::isfinite(aValue)) return aValue;
  double v = 0;
  return plat::TryStrToFloat(plat::FloatToStrFixed(aValue, Decimals), v) ? v : aValue;
}

TLimitRange::TCheck TLimitRange::Check(double aValue, double& aBound) const {
  if (aValue == 0) return TCheck::lcTaken;
  if (!std::isfinite(aValue)) return TCheck::lcNotANumber;
  if (aValue > Max) {
    aBound = Max;
    return TCheck::lcTooHigh;
  }
  if (aValue < Lowest()) {
    aBound = aValue < Min ? Min : Lowest();
    return TCheck::lcTooLow;
  }
  return TCheck::lcTaken;
}

const TLimitRange* LimitRangeOf(std::string_view aLevelName) {
  static constexpr struct {
    std::string_view name;
    const TLimitRange* range;
  } kTable[] = {{"voltage", &limitrange::kVoltage},
                {"current", &limitrange::kCurrent},
                {"ohmic", &limitrange::kOhmic},
                {"temperature", &limitrange::kTemperature},
                {"stringVoltage", &limitrange::kStringVoltage},
                {"recharge", &limitrange::kRecharge},
                {"rippleVoltage", &limitrange::kRippleVoltage}};
  for (const auto& e : kTable)
    if (e.name == aLevelName) return e.range;
  return nullptr;
}

double ModelLimit(double aValue) {
  if (!std::isfinite(aValue) || std::fabs(aValue) > std::numeric_limits<float>::max()) return aValue;
  const float single = static_cast<float>(aValue);
  if (static_cast<double>(single) != aValue) return aValue;
  // The shortest decimal that reads back as this single-precision value.
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, single).ptr;
  double decimal = aValue;
  std::from_chars(buf, end, decimal);
  return decimal;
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

void TQMAlarmSettings::CheckLimits() const {
  for (const auto& m : fPropertyMappings) {
    const TQMAlarmLevel& level = *m.level;
    if (!level.HasData()) continue;
    const TLimitRange* range = LimitRangeOf(m.name);
    const bool hasLow = &level != &fCharge && &level != &fRippleVoltage;
    const struct {
      const char* side;
      double value;
      bool exists;
    } sides[] = {{"highLimit", level.High(), true}, {"lowLimit", level.Low(), hasLow}};
    for (const auto& s : sides) {
      const std::string field = std::string(m.name) + "." + s.side;
      if (!s.exists) {
        if (s.value != 0)
          throw EAlarmSettings(plat::Format("%s %s is not taken: this level has no low limit.", field,
                                            plat::Format("%.10g", s.value)));
        continue;
      }
      double bound = 0;
      switch (range->Check(s.value, bound)) {
        case TLimitRange::TCheck::lcTaken: break;
        case TLimitRange::TCheck::lcNotANumber:
          throw EAlarmSettings(plat::Format("%s is not a number.", field));
        case TLimitRange::TCheck::lcTooHigh:
          throw EAlarmSettings(plat::Format("%s %s is out of range: it cannot be higher than %s.", field,
                                            plat::Format("%.10g", s.value), plat::Format("%.10g", bound)));
        case TLimitRange::TCheck::lcTooLow:
          throw EAlarmSettings(plat::Format("%s %s is out of range: it cannot be less than %s.", field,
                                            plat::Format("%.10g", s.value), plat::Format("%.10g", bound)));
      }
    }
  }
}
