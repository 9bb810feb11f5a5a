#pragma once
// An alarm limit as the model and the configuration grid take it: a value of one kind of limit that
// only the gate makes (TLimitGate, core/model/LimitGate.h: the one range table and the one reader of
// a limit's text). A kind is a range of the table (limitrange, core/model/AlarmSettings.h), and every
// field of the model that holds a limit is set from a limit of its own kind alone, so a road that
// would put a plain number, an unchecked "not set" or a limit of another kind (a cell's voltage
// limit in a string's thermal limit) into one does not build: it has to hand its number or its text
// to the gate with the field's kind. Reading a limit is free (it converts to double). Immutable, so
// any thread may copy one.

class TLimitGate;

// The kinds of limit, one for each range of the table.
namespace limitkind {
struct Voltage;             // a cell's voltage limits (HV, LV)
struct Ohmic;               // a cell's ohmic limits (HZ, LZ)
struct Temperature;         // the temperature limits of cells, strings and probes (HT, LT)
struct Current;             // a string's current limits (HC by its magnitude, LC)
struct StringVoltage;       // a string's string-voltage limits
struct Recharge;            // a string's recharge limit
struct RippleVoltage;       // a string's ripple-voltage limit
struct ThermalVoltage;      // a string's thermal-runaway cell voltage
struct ThermalTemperature;  // a string's thermal-runaway temperature
}  // namespace limitkind

template <class Kind>
class TLimit {
 public:
  // Copied as a value but not as bytes: a limit is no trivially copyable type, so std::bit_cast
  // cannot make one of a double.
  constexpr TLimit(const TLimit& aOther) : fValue(aOther.fValue) {}
  constexpr TLimit& operator=(const TLimit& aOther) {
    fValue = aOther.fValue;
    return *this;
  }
  constexpr double Value() const { return fValue; }
  constexpr operator double() const { return fValue; }  // NOLINT(google-explicit-constructor): readers
  constexpr bool IsSet() const { return fValue != 0 && fValue != -1; }

 private:
  friend class TLimitGate;
  // "Not set" (TLimitGate::NotSet), and a value the gate has taken.
  constexpr TLimit() = default;
  constexpr explicit TLimit(double aValue) : fValue(aValue) {}
  double fValue = 0;
};
