#pragma once
// A request to change alarm limits, from the REST API, a remote command or the operator's alarm
// form: the element it applies to (system, battery, string or cell, with their numbers) and one
// level per kind of limit. The request parser fills the levels by kind name from texts; the level
// formats its limits for display with the units of its kind.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/base/Limit.h"
#include "core/base/QMTypes.h"

// A kind number out of range, an unknown kind or element name, or a limit text that is no number.
class EAlarmSettings : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of a value in fixed notation with `digits` decimals and at most `precision` significant
// digits ('.' as decimal separator); a value with more than `precision` digits before the decimal
// point is written in exponent notation.
std::string FormatFloatFixed(double aValue, int aPrecision, int aDigits);

// The range and the stored precision of one kind of alarm limit, the same wherever a limit comes
// in: the alarm-limit form's fields and the REST API take a limit only from Lowest() to Max, or 0
// (which means "not set"), and a limit is applied, stored and answered as it reads back once written
// with Decimals decimals (the configuration grid, "batconfig.xcfg"). A limit that would be written as
// 0 is refused rather than stored as "not set". Temperatures in Celsius; the discharge current as a
// positive number of amperes.
struct TLimitRange {
  double Min = 0;
  double Max = 0;
  int Decimals = 0;

  // The smallest limit other than 0 that the stored form keeps (1 for no decimals, 0.001 for three).
  double Step() const;
  // The lowest limit other than 0 that is taken: Min, or one step when Min lies below it.
  double Lowest() const;
  // aValue as it is stored: written with Decimals decimals (rounded to nearest) and read back.
  double Stored(double aValue) const;

  enum class TCheck { lcTaken, lcNotANumber, lcTooLow, lcTooHigh };
  // Whether aValue is taken; aBound is the bound it crosses (Lowest() below, Max above).
  TCheck Check(double aValue, double& aBound) const;
  // Why aValue is not taken, the field named first ("voltage.highLimit 1E300 is out of range: it
  // cannot be higher than 9999.", "HV of row 3 is not a number."); empty when it is taken.
  std::string Refusal(std::string_view aField, double aValue) const;
  // Why a number beyond a double's range is no limit ("voltage.highLimit is out of range: the number
  // is too small to be held; it cannot be less than 0.001."): read as a double it would be an
  // infinity, or 0, which means "not set".
  std::string RefusalBeyondDouble(std::string_view aField, bool aTooLarge) const;
  // Whether aText is a decimal number whose value lies beyond a double's range ("1e400", "1e-400";
  // aTooLarge says which side), which the number readers refuse as they refuse letters.
  static bool BeyondDouble(std::string_view aText, bool& aTooLarge);
};

// One kind of limit: its range of the table below, and the type of the limits the gate makes of it
// (TLimit<Tag>, core/base/Limit.h). The table holds the one object of each kind and nothing else
// can make one, so a kind's range is the table's wherever the gate is handed it.
template <class Tag>
class TLimitKind : public TLimitRange {
 public:
  TLimitKind(const TLimitKind&) = delete;
  TLimitKind& operator=(const TLimitKind&) = delete;

 private:
  friend struct TLimitRangeTable;
  constexpr TLimitKind(double aMin, double aMax, int aDecimals) : TLimitRange{aMin, aMax, aDecimals} {}
};

// The ranges of the alarm-limit form's fields, by level (LimitRangeOf gives them by the level's
// name; the configuration grid's limit columns take those of voltage, ohmic value, temperature and
// current).
struct TLimitRangeTable {
  static constexpr TLimitKind<limitkind::Voltage> kVoltage{0, 9999.0, 3};
  static constexpr TLimitKind<limitkind::Ohmic> kOhmic{0, 100.0, 3};
  static constexpr TLimitKind<limitkind::Temperature> kTemperature{2.0, 80.0, 1};
  static constexpr TLimitKind<limitkind::Current> kCurrent{0, 9999.0, 0};
  static constexpr TLimitKind<limitkind::StringVoltage> kStringVoltage{0, 9999.0, 1};
  static constexpr TLimitKind<limitkind::Recharge> kRecharge{0, 9999.0, 0};
  static constexpr TLimitKind<limitkind::RippleVoltage> kRippleVoltage{0, 9999.0, 3};
  // The thermal-runaway limits of a string (the thermal protection form's fields and the per-string
  // settings file): the cell voltage and the string temperature in Celsius.
  static constexpr TLimitKind<limitkind::ThermalVoltage> kThermalVoltage{0, 60.0, 3};
  static constexpr TLimitKind<limitkind::ThermalTemperature> kThermalTemperature{2.0, 80.0, 1};

  // The kind of a tag.
  template <class Tag>
  static constexpr const TLimitKind<Tag>& Of() {
    if constexpr (std::is_same_v<Tag, limitkind::Voltage>) return kVoltage;
    else if constexpr (std::is_same_v<Tag, limitkind::Ohmic>) return kOhmic;
    else if constexpr (std::is_same_v<Tag, limitkind::Temperature>) return kTemperature;
    else if constexpr (std::is_same_v<Tag, limitkind::Current>) return kCurrent;
    else if constexpr (std::is_same_v<Tag, limitkind::StringVoltage>) return kStringVoltage;
    else if constexpr (std::is_same_v<Tag, limitkind::Recharge>) return kRecharge;
    else if constexpr (std::is_same_v<Tag, limitkind::RippleVoltage>) return kRippleVoltage;
    else if constexpr (std::is_same_v<Tag, limitkind::ThermalVoltage>) return kThermalVoltage;
    else return kThermalTemperature;
  }
};

namespace limitrange {
inline constexpr const TLimitKind<limitkind::Voltage>& kVoltage = TLimitRangeTable::kVoltage;
inline constexpr const TLimitKind<limitkind::Ohmic>& kOhmic = TLimitRangeTable::kOhmic;
inline constexpr const TLimitKind<limitkind::Temperature>& kTemperature = TLimitRangeTable::kTemperature;
inline constexpr const TLimitKind<limitkind::Current>& kCurrent = TLimitRangeTable::kCurrent;
inline constexpr const TLimitKind<limitkind::StringVoltage>& kStringVoltage = TLimitRangeTable::kStringVoltage;
inline constexpr const TLimitKind<limitkind::Recharge>& kRecharge = TLimitRangeTable::kRecharge;
inline constexpr const TLimitKind<limitkind::RippleVoltage>& kRippleVoltage = TLimitRangeTable::kRippleVoltage;
inline constexpr const TLimitKind<limitkind::ThermalVoltage>& kThermalVoltage = TLimitRangeTable::kThermalVoltage;
inline constexpr const TLimitKind<limitkind::ThermalTemperature>& kThermalTemperature =
    TLimitRangeTable::kThermalTemperature;
}  // namespace limitrange

// The range of a level by its API name ("voltage", "current", ...); nullptr for any other name.
const TLimitRange* LimitRangeOf(std::string_view aLevelName);

// A limit as the model means it. The model keeps cell and string limits in single precision: such a
// value widened to double (13.8 read from the grid is 13.800000190734863) is the decimal that was
// stored (13.8); any other value is returned as it is.
double ModelLimit(double aValue);

// A limit as a text: fixed notation with at least aDecimals decimals and as many more as the value
// needs to read back exactly (a limit of 3.9003 is not said to be 3.900), at most 9 significant
// digits.
std::string LimitText(double aValue, int aDecimals);

// The common base of the plain data objects that travel between the API, the forms and the model.
class TQMSerializable {
 public:
  virtual ~TQMSerializable() = default;
};

class TQMAddress : public TQMSerializable {
 public:
  int32_t BatteryNo = 0;
  int32_t StringNo = 0;
  int32_t CellNo = 0;
  int32_t ChannelNo = 0;
  int32_t ControlNo = 0;
};

// One pair of limits of one kind of quantity: 1 current, 2 voltage, 3 ohmic, 4 temperature.
class TQMAlarmLevel : public TQMSerializable {
 public:
  // A kind outside 1 to 4 raises EAlarmSettings "Invalid scan type passed to
  // TQMAlarmLevel.Create(%d)". A level always has a kind, so there is no default constructor.
  explicit TQMAlarmLevel(int aAlarmType);

  bool HasData() const { return fHasData; }
  void SetHasData(bool v) { fHasData = v; }
  uint8_t AlarmType() const { return fAlarmType; }
  double High() const { return fHighAlarm; }
  void SetHigh(double v) { fHighAlarm = v; }
  double Low() const { return fLowAlarm; }
  void SetLow(double v) { fLowAlarm = v; }
  // Which limits of a level with data a request names: a limit it leaves out keeps the value the
  // element has (an explicit 0 or "" clears it). Both, unless the request says otherwise.
  bool HighNamed() const { return fHighNamed; }
  bool LowNamed() const { return fLowNamed; }
  void SetNamed(bool aHigh, bool aLow) {
    fHighNamed = aHigh;
    fLowNamed = aLow;
  }

  // The limits with the kind's decimals (current 0, voltage 3, ohmic 3, temperature 2), and more
  // when the value needs them to be said exactly (LimitText).
  std::string HighString() const;
  std::string LowString() const;
  // Followed directly by the unit: "A", "V", "mOhms", or "°" and the display unit's letter. The
  // value is not converted (temperatures are held in Celsius).
  std::string HighStringWithUnits() const;
  std::string LowStringWithUnits() const;

 private:
  std::string WithUnits(double v) const;
  bool fHasData = false;
  bool fHighNamed = true;
  bool fLowNamed = true;
  uint8_t fAlarmType;
  double fHighAlarm = 0;
  double fLowAlarm = 0;
};

class TQMAlarmSettings : public TQMSerializable {
 public:
  // Numbers 0, element system, no address, seven levels without data.
  TQMAlarmSettings();
  TQMAlarmSettings(const TQMAlarmSettings&) = delete;
  TQMAlarmSettings& operator=(const TQMAlarmSettings&) = delete;

  int32_t BatteryNo() const { return fBatteryNo; }
  void SetBatteryNo(int32_t v) { fBatteryNo = v; }
  int32_t StringNo() const { return fStringNo; }
  void SetStringNo(int32_t v) { fStringNo = v; }
  int32_t CellNo() const { return fCellNo; }
  void SetCellNo(int32_t v) { fCellNo = v; }
  TQMElement Element() const { return fElement; }
  void SetElement(TQMElement v) { fElement = v; }
  // By its API name ("system", "battery", "string", "cell", matched exactly); any other name
  // raises EAlarmSettings "Invalid element name: " and the name.
  void SetElement(std::string_view aName);
  TQMAddress* Address() const { return fAddress.get(); }
  void SetAddress(std::unique_ptr<TQMAddress> aAddress) { fAddress = std::move(aAddress); }

  TQMAlarmLevel& Voltage() { return fVoltageAlarm; }
  TQMAlarmLevel& Ohmic() { return fOhmicAlarm; }
  TQMAlarmLevel& Current() { return fCurrentAlarm; }
  TQMAlarmLevel& Temperature() { return fTemperatureAlarm; }
  TQMAlarmLevel& StringVoltage() { return fStringVoltageAlarm; }
  TQMAlarmLevel& RippleVoltage() { return fRippleVoltage; }
  TQMAlarmLevel& Charge() { return fCharge; }
  const TQMAlarmLevel& Voltage() const { return fVoltageAlarm; }
  const TQMAlarmLevel& Ohmic() const { return fOhmicAlarm; }
  const TQMAlarmLevel& Current() const { return fCurrentAlarm; }
  const TQMAlarmLevel& Temperature() const { return fTemperatureAlarm; }
  const TQMAlarmLevel& StringVoltage() const { return fStringVoltageAlarm; }
  const TQMAlarmLevel& RippleVoltage() const { return fRippleVoltage; }
  const TQMAlarmLevel& Charge() const { return fCharge; }

  // The level of a kind name ("voltage", "current", "ohmic", "temperature", "stringVoltage",
  // "recharge", "rippleVoltage", matched exactly); nullptr for any other name.
  TQMAlarmLevel* LevelByName(std::string_view aName);
  // Sets both limits of a kind from texts ("" and "null" give 0) and marks the level as having
  // data. Raises EAlarmSettings "Tried to set unrecognized alarm type: " and the name for an
  // unknown kind (nothing changes), and "Error setting alarm: %s value not understood: %s" for a
  // text that is no number (a bad high text changes nothing; a bad low text leaves the new high
  // limit and the old low one).
  void SetProperty(std::string_view aName, std::string_view aHigh, std::string_view aLow);
  // The same where a side may be left out (nullopt): that limit is not named (HighNamed,
  // LowNamed) and keeps the value the element has.
  void SetNamedLimits(std::string_view aName, std::optional<std::string_view> aHigh,
                      std::optional<std::string_view> aLow);
  // The gate of the limits a request brings: refuses, with EAlarmSettings naming the field
  // ("voltage.highLimit 1E300 is out of range: it cannot be higher than 9999."), a named limit of a
  // level with data outside its range (LimitRangeOf), and a low limit other than 0 for a level that
  // has none (recharge, rippleVoltage). Whatever the configuration holds already is checked too: a
  // value is a limit by its range, not by where it was found.
  void CheckLimits() const;
  // Element, numbers and levels of aOther (not its address).
  void AssignLimits(const TQMAlarmSettings& aOther);

 private:
  int32_t fBatteryNo = 0;
  int32_t fStringNo = 0;
  int32_t fCellNo = 0;
  TQMElement fElement = elSystem;
  std::unique_ptr<TQMAddress> fAddress;
  TQMAlarmLevel fVoltageAlarm{2};
  TQMAlarmLevel fOhmicAlarm{3};
  TQMAlarmLevel fCurrentAlarm{1};
  TQMAlarmLevel fTemperatureAlarm{4};
  TQMAlarmLevel fStringVoltageAlarm{2};
  TQMAlarmLevel fRippleVoltage{2};
  TQMAlarmLevel fCharge{1};
  // The one table of the levels: name, member, range and whether it has a low limit.
  struct TLevelEntry {
    std::string_view name;
    TQMAlarmLevel TQMAlarmSettings::*level;
    const TLimitRange* range;
    bool hasLow;
  };
  static const std::array<TLevelEntry, 7>& Levels();
  friend const TLimitRange* LimitRangeOf(std::string_view aLevelName);
};
