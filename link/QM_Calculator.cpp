/*
 * Picks a count-to-milliohm conversion by firmware text and averages four converted counts.
 * Setdcm_reading must choose fCalcZ before Recompute uses it.
 */
#include "link/QM_Calculator.h"

TQM_Calculator::TQM_Calculator() : fCalcZ(&CalcZDefault) {}

float TQM_Calculator::CalcZ0203(int32_t aCount) {
  return static_cast<float>(aCount) * 0.00160153f * 0.001220703125f * 1000.0f;
}

float TQM_Calculator::CalcZDefault(int32_t aCount) { return static_cast<float>(aCount) * 0.0063f; }

void TQM_Calculator::Setdcm_reading(const TDcm_reading& aReading) {
  fCalcZ = aReading.hardware_version == "02.03" ? &CalcZ0203 : &CalcZDefault;
  fDcmReading = aReading;
  if (fDcmReading.reading_type == z_reading) Recompute();
}

void TQM_Calculator::Recompute() {
  fZValue = 0;
  bool any = false;
  for (int32_t c : fDcmReading.chan_cts) any = any || c > 0;
  if (!any) {
    fZValues.fill(0);
    return;
  }
  // Zero channels still count in the mean: {1000, 0, 0, 0} on the default scale gives 6.3 / 4 =
  // 1.575.
  float sum = 0;
  for (size_t i = 0; i < 4; ++i) {
    fZValues[i] = fCalcZ(fDcmReading.chan_cts[i]);
    sum += fZValues[i];
  }
  fZValue = sum / 4.0f;
}
