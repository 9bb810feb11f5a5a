#pragma once
// The ohmic-value calculator: turns the four raw counts of an RZD reply into one ohmic value
// (milliohms). The controller owns one; the RZD sender assigns it a reading and reads Z_value
// right after, under the link's lock.

#include <array>
#include <cstdint>

#include "core/base/QMTypes.h"

// The conversion of one count to milliohms.
using TCalc_z = float (*)(int32_t aCount);
// The four channel values (index 0 = channel 1).
using TZ_values = std::array<float, 4>;

class TQM_Calculator {
 public:
  TQM_Calculator();

  uint16_t V_counts = 0;  // stored only
  uint16_t Z_counts = 0;  // stored only

  const TDcm_reading& dcm_reading() const { return fDcmReading; }
  // Picks the conversion by the firmware text ("02.03" has its own scale), stores the reading and,
  // for an ohmic reading (reading_type 1), computes the values.
  void Setdcm_reading(const TDcm_reading& aReading);

  const TZ_values& z_values() const { return fZValues; }
  float Z_value() const { return fZValue; }
  TCalc_z calc_z() const { return fCalcZ; }

  // Z_value is the mean of the four converted counts when any count is above 0; else all 0.
  void Recompute();

  static float CalcZ0203(int32_t aCount);
  static float CalcZDefault(int32_t aCount);

 private:
  TDcm_reading fDcmReading;
  TZ_values fZValues{};
  float fZValue = 0;
  TCalc_z fCalcZ;
};
