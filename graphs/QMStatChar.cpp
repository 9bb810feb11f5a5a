/*
 * Computes the points of derived series: a trailing average, plain or weighted, and the difference
 * from the first value. Calculate reads the source series afresh on each call and keeps no running
 * sum, so points can be computed in any order.
 */
#include "graphs/QMStatChar.h"

#include <algorithm>

TMovingAverageFunction::TMovingAverageFunction(plat::TComponent*, bool aIgnoreZeros) : fIgnoreZeros(aIgnoreZeros) {
  SetFunctionPeriod(1);
}

void TMovingAverageFunction::SetWeighted(bool aValue) {
  if (aValue == FWeighted) return;
  FWeighted = aValue;
  ReCalculate();
}

void TMovingAverageFunction::SetWeightedIndex(bool aValue) {
  if (aValue == FWeightedIndex) return;
  FWeightedIndex = aValue;
  ReCalculate();
}

double TMovingAverageFunction::Calculate(const plat::TChartSeries& Series, int, int LastIndex) {
  const plat::TChartPoints& p = Series.Points();
  if (LastIndex < 0 || LastIndex >= p.Count()) return 0;
  // The window holds up to fPeriod + 1 points: period 2 at index 5 covers 3, 4 and 5, and at index
  // 1 only 0 and 1.
  const int start = std::max(LastIndex - fPeriod, 0);
  double sum = 0, total = 0;
  int count = 0;
  for (int i = start; i <= LastIndex; ++i) {
    const double v = p.Y(i);
    if (FWeighted) {
      const double w = p.X(i);
      sum += v * w;
      total += w;
    } else if (FWeightedIndex) {
      const double w = i - start + 1;
      sum += v * w;
      total += w;
    } else {
      sum += v;
    }
    // With zeros ignored, 4, 0 and 2 average to 6 / 2 = 3.
    if (!fIgnoreZeros || v > 0) ++count;
  }
  if (FWeighted || FWeightedIndex) return total == 0 ? 0 : sum / total;
  return sum / (count == 0 ? 1 : count);
}

double TDeltaFunction::Calculate(const plat::TChartSeries& Series, int, int Last) {
  const plat::TChartPoints& p = Series.Points();
  const int last = Last == -1 ? p.Count() - 1 : Last;
  if (last < 0 || last >= p.Count()) return 0;
  return p.Y(last) - p.Y(0);
}
