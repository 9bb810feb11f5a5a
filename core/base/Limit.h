#pragma once
// An alarm limit as the model and the configuration grid take it: a value that only the gate makes
// (TLimitGate, core/model/LimitGate.h: the one range table and the one reader of a limit's text).
// Every field of the model that holds a limit is set from a TLimit, so a new road that would put a
// plain number into one does not build: it has to hand its number or its text to the gate.
// Reading a limit is free (it converts to double); a default TLimit is "not set" (0), which every
// range takes. Immutable, so any thread may copy one.

class TLimitGate;

class TLimit {
 public:
  // "Not set".
  constexpr TLimit() = default;
  constexpr double Value() const { return fValue; }
  constexpr operator double() const { return fValue; }  // NOLINT(google-explicit-constructor): readers
  constexpr bool IsSet() const { return fValue != 0 && fValue != -1; }

 private:
  friend class TLimitGate;
  constexpr explicit TLimit(double aValue) : fValue(aValue) {}
  double fValue = 0;
};
