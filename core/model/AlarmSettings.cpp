/*
 * Turns alarm limits from request text into numbers held by level, checks them against their
 * ranges, and formats them for messages and display. One static table ties a level's name to its
 * member, its range and whether it has a low limit; lookup, copying and checking go through that
 * table. Setting limits by name refuses text that is no number but still stores a number outside
 * its range, so the range check has to run afterwards, before the limits are relied on.
 * Throughout, 0 means "not set" and passes the range check.
 */
#include "core/model/AlarmSettings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/base/QMUtils.h"
#include "core/model/LimitGate.h"
#include "platform/Format.h"

// Fixed-point text with aDigits decimals, of which no more than aPrecision significant digits are
// real and the rest are filled with zeros: 12.3456 with precision 4 and 3 decimals gives "12.350".
// Zero and non-finite values bypass this, since they have no usable exponent.
std::string FormatFloatFixed(double aValue, int aPrecision, int aDigits) {
  if (!std::isfinite(aValue) || aValue == 0) return plat::FloatToStrFixed(aValue, aDigits);
  aPrecision = std::clamp(aPrecision, 1, 18);
  aDigits = std::clamp(aDigits, 0, 18);
  // Digits before the decimal point once the value is taken to `precision` significant digits.
  char buf[64];
  // The exponent is read after rounding to the precision, because rounding can add a digit: 999.96
  // at precision 4 prints as 1.000e+03, so it has 4 integer digits, not 3.
  std::snprintf(buf, sizeof buf, "%.*e", aPrecision - 1, std::fabs(aValue));
  const char* e = std::strchr(buf, 'e');
  const int intDigits = (e ? std::atoi(e + 1) : 0) + 1;
  // The integer part alone needs more digits than the precision allows, so the text switches to
  // exponent form. Past this line aPrecision - intDigits cannot be negative.
  if (intDigits > aPrecision) return plat::Format(plat::Format("%%.%de", aPrecision), aValue);
  // Rounded once, at whichever comes first: the last significant digit or the last decimal.
  const int rounding = std::min(aDigits, aPrecision - intDigits);
  std::string text = plat::FloatToStrFixed(aValue, rounding);
  if (rounding < aDigits) {
    // Text rounded to 0 decimals has no point yet; without one the zeros would be read as integer
    // digits, 1000 becoming 100000.
    if (rounding == 0) text += '.';
    text.append(static_cast<size_t>(aDigits - rounding), '0');
  }
  return text;
}

// ---------------------------------------------------------------------------------------------

double TLimitRange::Step() const { return std::pow(10.0, -Decimals); }

// One step of the last kept decimal is the floor even when Min is lower, so a limit that is set
// cannot round to 0 and read as "not set". With 3 decimals and Min 0 this is 0.001.
double TLimitRange::Lowest() const { return std::max(Min, Step()); }

// Rounds by writing the value with Decimals decimals and reading it back, so the result is the
// same double that the written text yields: with 3 decimals, 2.30049 becomes "2.300" and then 2.3.
double TLimitRange::Stored(double aValue) const {
  if (!std::isfinite(aValue)) return aValue;
  double v = 0;
  return plat::TryStrToFloat(plat::FloatToStrFixed(aValue, Decimals), v) ? v : aValue;
}

// aBound is written only for lcTooHigh and lcTooLow; for the other results it keeps what the
// caller put there.
TLimitRange::TCheck TLimitRange::Check(double aValue, double& aBound) const {
  if (aValue == 0) return TCheck::lcTaken;
  // This must come before the comparisons: NaN compares false with both bounds and would fall
  // through to lcTaken.
  if (!std::isfinite(aValue)) return TCheck::lcNotANumber;
  if (aValue > Max) {
    aBound = Max;
    return TCheck::lcTooHigh;
  }
  if (aValue < Lowest()) {
    // The least limit that is taken, also for a value below 0: 0 itself means "not set" and is no
    // bound a limit can hold (-5 V cannot be less than 0.001, not 0).
    aBound = Lowest();
    return TCheck::lcTooLow;
  }
  return TCheck::lcTaken;
}

// An empty result means the value is taken; CheckLimits relies on that to decide whether to throw.
std::string TLimitRange::Refusal(std::string_view aField, double aValue) const {
  const std::string field(aField);
  double bound = 0;
  switch (Check(aValue, bound)) {
    case TCheck::lcTaken: return {};
    case TCheck::lcNotANumber: return plat::Format("%s is not a number.", field);
    case TCheck::lcTooHigh:
      return plat::Format("%s %s is out of range: it cannot be higher than %s.", field, plat::Format("%.10g", aValue),
                          plat::Format("%.10g", bound));
    case TCheck::lcTooLow:
      return plat::Format("%s %s is out of range: it cannot be less than %s.", field, plat::Format("%.10g", aValue),
                          plat::Format("%.10g", bound));
  }
  return {};
}

std::string TLimitRange::RefusalBeyondDouble(std::string_view aField, bool aTooLarge) const {
  if (aTooLarge)
    return plat::Format("%s is out of range: the number is too large to be held; it cannot be higher than %s.",
                        std::string(aField), plat::Format("%.10g", Max));
  return plat::Format("%s is out of range: the number is too small to be held; it cannot be less than %s.",
                      std::string(aField), plat::Format("%.10g", Lowest()));
}

// True only for a complete decimal number that a double cannot hold; aTooLarge is set only then.
// Ordinary numbers and malformed text both give false.
bool TLimitRange::BeyondDouble(std::string_view aText, bool& aTooLarge) {
  while (!aText.empty() && static_cast<unsigned char>(aText.front()) <= ' ') aText.remove_prefix(1);
  while (!aText.empty() && static_cast<unsigned char>(aText.back()) <= ' ') aText.remove_suffix(1);
  // std::from_chars does not accept a leading plus sign.
  if (!aText.empty() && aText.front() == '+') aText.remove_prefix(1);
  // The decimal forms the number readers take ("1e400"); no hexadecimal, no "inf".
  if (aText.empty() || aText.find_first_not_of("0123456789.eE+-") != std::string_view::npos) return false;
  double v = 0;
  const auto r = std::from_chars(aText.data(), aText.data() + aText.size(), v);
  if (r.ec != std::errc::result_out_of_range || r.ptr != aText.data() + aText.size()) return false;
  const std::string text(aText);
  // On a range error from_chars leaves v untouched, so strtod tells the direction: "1e400" becomes
  // infinity, above 1, while "1e-400" becomes 0 or nearly so. It needs a terminated string, hence
  // the copy.
  aTooLarge = std::fabs(std::strtod(text.c_str(), nullptr)) > 1;
  return true;
}

const TLimitRange* LimitRangeOf(std::string_view aLevelName) {
  for (const auto& e : TQMAlarmSettings::Levels())
    if (e.name == aLevelName) return e.range;
  return nullptr;
}

// Undoes the noise of a limit that passed through single precision: 0.1 held as a float widens to
// 0.10000000149011612, whose shortest float text is "0.1", and that is read back as the double
// 0.1. A value that is not exactly a float is returned unchanged.
double ModelLimit(double aValue) {
  // The magnitude is tested before the cast because converting a double outside the float range is
  // undefined.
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

std::string LimitText(double aValue, int aDecimals) {
  // Adds up to 6 decimals until the text reads back as exactly the same value, so a finer limit is
  // not shown rounded: 2.3005 at 3 decimals gives "2.3005". A value that never reads back, such as
  // 1/3, falls to the last line and gives "0.333".
  if (std::isfinite(aValue))
    for (int d = aDecimals; d <= aDecimals + 6; ++d) {
      std::string text = FormatFloatFixed(aValue, 9, d);
      double back = 0;
      if (plat::TryStrToFloat(text, back) && back == aValue) return text;
    }
  return FormatFloatFixed(aValue, 9, aDecimals);
}

// ---------------------------------------------------------------------------------------------

namespace {

// How a level of each kind is said (the log line of a change): the decimals and the unit of its
// text (temperature: the display unit's letter after "°"). What a limit keeps when it is stored is
// its range's (limitrange), not this.
struct TKindText {
  int decimals;
  const char* unit;
};
// Indexed by alarm type minus 1, so the order must follow the types 1 to 4. A null unit marks
// temperature, whose letter is looked up when the text is made.
constexpr TKindText kKindTexts[] = {{0, "A"}, {3, "V"}, {3, "mOhms"}, {2, nullptr}};

const TKindText& KindText(uint8_t aKind) { return kKindTexts[aKind - 1]; }

}  // namespace

// The range is enforced here because KindText indexes its table with the type unchecked.
TQMAlarmLevel::TQMAlarmLevel(int aAlarmType) {
  if (aAlarmType < 1 || aAlarmType > 4)
    throw EAlarmSettings(plat::Format("Invalid scan type passed to TQMAlarmLevel.Create(%d)", aAlarmType));
  fAlarmType = static_cast<uint8_t>(aAlarmType);
}

std::string TQMAlarmLevel::HighString() const { return LimitText(fHighAlarm, KindText(fAlarmType).decimals); }

std::string TQMAlarmLevel::LowString() const { return LimitText(fLowAlarm, KindText(fAlarmType).decimals); }

std::string TQMAlarmLevel::WithUnits(double v) const {
  const TKindText& kind = KindText(fAlarmType);
  const std::string text = LimitText(v, kind.decimals);
  if (!kind.unit) return plat::Format("%s\u00B0%s", text, TemperatureUnitChar(true));
  return plat::Format("%s%s", text, kind.unit);
}

std::string TQMAlarmLevel::HighStringWithUnits() const { return WithUnits(fHighAlarm); }
std::string TQMAlarmLevel::LowStringWithUnits() const { return WithUnits(fLowAlarm); }

// ---------------------------------------------------------------------------------------------

const std::array<TQMAlarmSettings::TLevelEntry, 7>& TQMAlarmSettings::Levels() {
  // A level missing here would be unknown by name, and AssignLimits and CheckLimits would pass
  // over it. The names are matched exactly, case included, and also appear in refusals. The last
  // flag says whether a low limit exists; where it is false, CheckLimits refuses a low value other
  // than 0.
  static constexpr std::array<TLevelEntry, 7> kLevels{{
      {"voltage", &TQMAlarmSettings::fVoltageAlarm, &limitrange::kVoltage, true},
      {"current", &TQMAlarmSettings::fCurrentAlarm, &limitrange::kCurrent, true},
      {"ohmic", &TQMAlarmSettings::fOhmicAlarm, &limitrange::kOhmic, true},
      {"temperature", &TQMAlarmSettings::fTemperatureAlarm, &limitrange::kTemperature, true},
      {"stringVoltage", &TQMAlarmSettings::fStringVoltageAlarm, &limitrange::kStringVoltage, true},
      {"recharge", &TQMAlarmSettings::fCharge, &limitrange::kRecharge, false},
      {"rippleVoltage", &TQMAlarmSettings::fRippleVoltage, &limitrange::kRippleVoltage, false},
  }};
  return kLevels;
}

TQMAlarmSettings::TQMAlarmSettings() = default;

// An unknown name throws before fElement is touched, so the previous element stays.
void TQMAlarmSettings::SetElement(std::string_view aName) {
  auto element = ElementByName(aName);
  if (!element) throw EAlarmSettings("Invalid element name: " + std::string(aName));
  fElement = *element;
}

// The pointer leads into this object, so changes through it take effect here and it must not
// outlive the object. An unknown name gives nullptr.
TQMAlarmLevel* TQMAlarmSettings::LevelByName(std::string_view aName) {
  for (const auto& e : Levels())
    if (e.name == aName) return &(this->*e.level);
  return nullptr;
}

// Copies which battery, string, cell and element the limits belong to as well as the levels
// themselves.
void TQMAlarmSettings::AssignLimits(const TQMAlarmSettings& aOther) {
  fBatteryNo = aOther.fBatteryNo;
  fStringNo = aOther.fStringNo;
  fCellNo = aOther.fCellNo;
  fElement = aOther.fElement;
  for (const auto& e : Levels()) this->*e.level = aOther.*e.level;
}

namespace {

// A limit's text in a request, read by the gate's one reader as a file's or a cell's is (blanks and
// control characters at its ends are no part of it). A text that is no number is refused here; a
// number is kept for CheckLimits, which refuses one outside its range naming the field.
double LimitValue(const TLimitRange& aRange, std::string_view aKind, std::string_view aSide, std::string_view aText) {
  // Only this exact text counts as an explicit 0; it is compared before any blanks are trimmed.
  if (aText == "null") return 0;
  const TLimitVerdict verdict = TLimitGate::Judge(aRange, aText);
  if (verdict.check == TLimitRange::TCheck::lcNotANumber)
    throw EAlarmSettings(plat::Format("Error setting alarm: %s value not understood: %s", aKind, aText));
  // A number beyond a double's range is no number that CheckLimits could hold.
  if (verdict.beyondDouble)
    throw EAlarmSettings(TLimitGate::Refusal(aRange, verdict, std::string(aKind) + "." + std::string(aSide)));
  return verdict.Taken() ? verdict.value : verdict.number;
}

}  // namespace

// Both sides count as named here, even when a text is empty; a caller that wants to leave a side
// out passes nullopt to SetNamedLimits.
void TQMAlarmSettings::SetProperty(std::string_view aName, std::string_view aHigh, std::string_view aLow) {
  SetNamedLimits(aName, aHigh, aLow);
}

void TQMAlarmSettings::SetNamedLimits(std::string_view aName, std::optional<std::string_view> aHigh,
                                      std::optional<std::string_view> aLow) {
  TQMAlarmLevel* level = LevelByName(aName);
  const TLimitRange* range = LimitRangeOf(aName);
  if (!level || !range) throw EAlarmSettings("Tried to set unrecognized alarm type: " + std::string(aName));
  const double high = aHigh ? LimitValue(*range, aName, "highLimit", *aHigh) : 0;
  level->SetHigh(high);
  level->SetLow(aLow ? LimitValue(*range, aName, "lowLimit", *aLow) : 0);
  // An omitted side is stored as 0 like an explicit "null"; this flag is what tells them apart,
  // and CheckLimits skips a side that was not named.
  level->SetNamed(aHigh.has_value(), aLow.has_value());
  level->SetHasData(true);
}

// Changes nothing and throws at the first refusal, in table order with the high side before the
// low. Levels without data are skipped.
void TQMAlarmSettings::CheckLimits() const {
  for (const auto& e : Levels()) {
    const TQMAlarmLevel& level = this->*e.level;
    if (!level.HasData()) continue;
    const struct {
      const char* side;
      bool high;
      double value;
      bool named;
    } sides[] = {{"highLimit", true, level.High(), level.HighNamed()},
                 {"lowLimit", false, level.Low(), level.LowNamed()}};
    for (const auto& s : sides) {
      if (!s.named) continue;
      const std::string field = std::string(e.name) + "." + s.side;
      // For a level without a low limit, 0 is tolerated so that a request may still name the side:
      // recharge with lowLimit 0 passes, while lowLimit 5 is refused as "recharge.lowLimit 5 is
      // not taken".
      if (!s.high && !e.hasLow) {
        if (s.value != 0)
          throw EAlarmSettings(plat::Format("%s %s is not taken: this level has no low limit.", field,
                                            plat::Format("%.10g", s.value)));
        continue;
      }
      if (std::string refusal = e.range->Refusal(field, s.value); !refusal.empty()) throw EAlarmSettings(refusal);
    }
  }
}
