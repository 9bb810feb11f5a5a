#pragma once
// The demonstration system: a process-wide table of simulated raw channel values, one record per
// measuring position of a control unit, and the thermal-runaway demonstration on a string. The
// main window's demonstration keys write values into the table and start, advance and end the
// thermal demonstration; its one effect outside the table is the second step of the thermal
// demonstration, which brings the string's thermal cut-off forward.
//
// Threads: the main thread only (keyboard handlers); the table and the list have no lock. The
// string operations read and change the string through its own operations, which take the model
// lock themselves; no model lock is held while the demonstration runs.
//
// The list of demonstration strings holds battery and string numbers and the table positions
// that a string's demonstration raised, never the string itself: a rebuild of the model frees its
// strings, and ending the demonstration afterwards must not reach a freed one.

#include <array>
#include <vector>

class TBattery_string;

// One record of eight values. A DCM: slots 0 to 3 the voltages of channels 1 to 4, slots 4 to 7
// their ohmic values. The control unit itself (entry 0): slots 0 to 3 its four currents, slots 4
// to 7 its four temperatures.
struct TDemoValues {
  std::array<double, 8> Values{};
};

class TDemoSystem {
 public:
  TDemoSystem() = delete;

  // The defaults that InitializeSystemValues and the end of a thermal demonstration restore.
  static constexpr double DefaultCurrent = 1.5;
  static constexpr double DefaultTemperature = 23.0;
  static constexpr double DefaultVoltage = 12.8;
  static constexpr double DefaultOhmic = 3.8;

  // Control units are numbered from 1, entries from 0 (0 the control unit, n DCM n), channels
  // 0 to 3. A position outside the table is ignored silently.

  // Every control unit: entry 0 gets the current default in slots 0 to 3 and the temperature
  // default in slots 4 to 7, every further entry the voltage default in 0 to 3 and the ohmic
  // default in 4 to 7.
  static void InitializeSystemValues();
  static void SetRawVoltage(int aCUNo, int aEntry, double aValue, int aChannel);
  static void SetRawResistance(int aCUNo, int aEntry, double aValue, int aChannel);
  static void SetRawTemperature(int aCUNo, int aChannel, double aValue);
  // The record at a position; nullptr outside the table.
  static const TDemoValues* Values(int aCUNo, int aEntry);

  // InitializeSystemValues, then the end of every thermal demonstration, the last started first.
  static void EndAllAlarms();

  // Both act only on a string whose control unit is a thermal controller and that has a
  // temperature probe. The first advance makes the string a demonstration string and raises its
  // first probe's temperature above the string's thermal temperature limit and its first cell's
  // voltage above its thermal voltage limit; each further advance brings the string's cut-off to
  // 10 seconds from now while it is in thermal warn.
  static void ThermalAdvance(TBattery_string* aString);
  // A demonstration string gets its demonstration values back to the defaults and leaves the list.
  static void ThermalEnd(TBattery_string* aString);

  // The demonstration strings in the order they started.
  static int DemoStringCount();
  static bool IsDemoString(const TBattery_string* aString);
};
